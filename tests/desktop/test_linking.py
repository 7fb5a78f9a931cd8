"""The program links neither GTK nor WebKitGTK: its window with the web view is a module beside
it, loaded when the window is first needed, which exports nothing but its one entry point. Nor
does it link or load libcurl: every HTTP request is made by the helper program beside it, which
links libcurl."""

import os
import subprocess
import unittest

PROGRAMS = [os.environ["TAVILON_PLAIN_BIN"], os.environ["TAVILON_BIN"]]
MODULE = os.environ["TAVILON_WEBVIEW_MODULE"]
FETCH_HELPER = os.environ["TAVILON_FETCH_HELPER"]
WEB_ENGINE = ("libwebkit2gtk", "libjavascriptcoregtk")
TOOLKIT = ("libgtk-3", "libgdk-3")
LOADED_LATER = (*TOOLKIT, *WEB_ENGINE, "libcurl")


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, check=True).stdout


class LinkingTest(unittest.TestCase):
    def test_the_programs_load_no_toolkit_web_engine_nor_http_library(self):
        for program in PROGRAMS:
            with self.subTest(program=os.path.basename(program)):
                loaded = run("ldd", program)
                # What the tray and the notifications stand on is there.
                self.assertIn("libgio-2.0.so", loaded)
                for name in LOADED_LATER:
                    self.assertNotIn(name, loaded)

    def test_the_programs_never_name_the_http_library_and_the_helper_beside_them_links_it(self):
        for program in PROGRAMS:
            with self.subTest(program=os.path.basename(program)):
                self.assertEqual(os.path.dirname(program), os.path.dirname(FETCH_HELPER))
                with open(program, "rb") as f:
                    self.assertNotIn(b"libcurl", f.read())
        self.assertIn("libcurl", run("ldd", FETCH_HELPER))

    def test_the_module_beside_them_carries_the_toolkit_and_the_web_engine(self):
        for program in PROGRAMS:
            self.assertEqual(os.path.dirname(program), os.path.dirname(MODULE))
        needed = [line.split("[")[1].rstrip("]") for line in run("readelf", "-d", MODULE)
                  .splitlines() if "(NEEDED)" in line]
        for name in (*TOOLKIT, *WEB_ENGINE):
            self.assertTrue(any(n.startswith(name) for n in needed), needed)
        functions = [line.split()[-1] for line in run("nm", "-D", "--defined-only", MODULE)
                     .splitlines() if line.split()[-2] in ("T", "W")]
        self.assertEqual(functions, ["tavilon_open_window"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
