"""The installed program: `cmake --install` into a temporary folder (DESTDIR) gives a program
that finds its web view module, a desktop entry and metainfo that the desktop's own checkers
accept, and a program that starts from there on a (virtual) desktop with its tray and page.
`cpack -G DEB` packs the same tree with the libraries it needs as dependencies."""

import configparser
import glob
import gzip
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
from xml.etree import ElementTree

sys.path.insert(0, os.path.dirname(__file__))
from harness import (SESSION_BUS, Sandbox, StatusNotifierWatcher, WebDriver,  # noqa: E402
                     _bus, in_private_network, run_suite, wait_for, web_helpers)

BUILD_DIR = os.environ["TAVILON_BUILD_DIR"]
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CPACK = os.environ.get("CPACK_COMMAND", "cpack")
AUTOMATION_BIN = os.environ["TAVILON_BIN"]
FAKE = os.environ["FAKE_TAILSCALE_BIN"]
XWIN = os.environ["XWIN_BIN"]
VERSION = os.environ["TAVILON_VERSION"]
ARTIFACTS = os.environ.get("ARTIFACTS", "/tmp/tavilon-desktop-artifacts")
APP_ID = "io.tavilon.Tavilon"
PREFIX = "/usr"

GATEWAY = {"ID": "nGate1", "HostName": "nas", "TailscaleIPs": ["100.64.0.7", "fd7a::7"],
           "Online": True, "ExitNodeOption": True, "OS": "linux"}

_TRAY_HOST = []


def run(*args, **kw):
    out = subprocess.run(args, capture_output=True, text=True, **kw)
    if out.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed ({out.returncode}):\n"
                             f"{out.stdout}{out.stderr}")
    return out.stdout


def install(destdir, prefix=PREFIX):
    run(CMAKE, "--install", BUILD_DIR, "--prefix", prefix,
        env=dict(os.environ, DESTDIR=destdir))
    return destdir + prefix


def readme_uninstall():
    """The README's uninstall command, as a shell script run by the user who installed, for this
    build folder."""
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        after = f.read().split("to uninstall,", 1)[1]
    block = re.search(r"\n\n((?:    .*\n)+)", after).group(1)
    script = "".join(line[4:] for line in block.splitlines(True))
    return script.replace("sudo ", "").replace("build/default", shlex.quote(BUILD_DIR))


def desktop_entry(path):
    entry = configparser.ConfigParser(interpolation=None, strict=True)
    entry.optionxform = str
    entry.read(path)
    return dict(entry["Desktop Entry"])


def tray_labels(pid):
    """The labels of the menu the program with `pid` exports for its tray icon."""
    names = re.findall(r"'(:[0-9.]+)'", _bus(
        "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
        "--method", "org.freedesktop.DBus.ListNames"))
    for name in names:
        try:
            owner = re.search(r"uint32 (\d+)", _bus(
                "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name))
            if not owner or int(owner.group(1)) != pid:
                continue
            layout = _bus("--dest", name, "--object-path",
                          "/org/ayatana/NotificationItem/tavilon/Menu", "--method",
                          "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
        except AssertionError:
            continue
        return re.findall(r"'label': <'([^']*)'>", layout)
    return []


def check_manual_page(path):
    """The manual page is there, gzipped, renders without complaint and says what it must."""
    with gzip.open(path, "rt") as f:
        f.read()
    out = subprocess.run(["man", "--warnings", "-l", path], capture_output=True, text=True,
                         env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
    if out.returncode != 0 or out.stderr:
        raise AssertionError(f"man -l {path}: {out.returncode}\n{out.stderr}")
    text = re.sub(r".\x08", "", out.stdout)
    # The runtime folders are the ones runtime_dir() makes (its table in
    # tests/platform/single_instance_test.cc), and hold the lock and socket alone.
    for words in ("--hidden", "--self-test [report]", "TAVILON_TAILSCALE", "EXIT STATUS",
                  "io.tavilon.Tavilon/tavilon.db", "autostart/io.tavilon.Tavilon.desktop",
                  "$XDG_RUNTIME_DIR/io.tavilon.Tavilon/", "lock and socket",
                  "$XDG_CACHE_HOME/io.tavilon.Tavilon/run/", "~/.cache/io.tavilon.Tavilon/run/",
                  "101"):
        if words not in text:
            raise AssertionError(f"the manual page does not say {words!r}:\n{text}")
    for words in ("icons/", "/tmp/"):
        if words in text:
            raise AssertionError(f"the manual page says {words!r}:\n{text}")


def check_copyright(path):
    """A machine-readable copyright file naming the holder, all rights reserved."""
    with open(path) as f:
        text = f.read()
    if not text.startswith("Format: https://www.debian.org/doc/packaging-manuals/"
                           "copyright-format/1.0/\n"):
        raise AssertionError(text)
    if not re.search(r"^Copyright: \d{4} \S.*$", text, re.M) or "All rights reserved." not in text:
        raise AssertionError(text)


def svg_shapes(svg):
    """What an SVG draws: each element below the root with its attributes, in order."""
    return [(element.tag.rpartition("}")[2], element.attrib) for element in svg.iter()
            if element is not svg]


def page_mark():
    """The shapes of the page's logo (the <svg className="mark"> in web/src), JSX made SVG."""
    for path in glob.glob(os.path.join(SOURCE_DIR, "web", "src", "**", "*.tsx"), recursive=True):
        with open(path) as f:
            found = re.search(r'<svg className="mark".*?</svg>', f.read(), re.S)
        if found:
            text = re.sub(r' (className="[^"]*"|aria-hidden)', "", found.group(0))
            text = re.sub(r' ([a-z]+)([A-Z][a-z]+)=',
                          lambda m: f" {m.group(1)}-{m.group(2).lower()}=", text)
            return svg_shapes(ElementTree.fromstring(text))
    raise AssertionError("no page logo in web/src")


class InstalledFilesTest(unittest.TestCase):
    """What `cmake --install` lays down, and what the desktop's checkers say of it."""

    @classmethod
    def setUpClass(cls):
        cls.destdir = tempfile.mkdtemp(prefix="tavilon-install-")
        cls.root = install(cls.destdir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.destdir, ignore_errors=True)

    def test_the_program_its_module_and_no_test_build(self):
        program = os.path.join(self.root, "bin", "tavilon")
        self.assertTrue(os.access(program, os.X_OK))
        self.assertEqual(os.listdir(os.path.join(self.root, "bin")), ["tavilon"])
        modules = glob.glob(os.path.join(self.root, "lib*", "**", "tavilon-webview.so"),
                            recursive=True)
        self.assertEqual(len(modules), 1, modules)
        # Stripped: without symbols the program is a thirtieth of its size in the build.
        for binary in (program, modules[0]):
            self.assertNotIn(".symtab", run("readelf", "-S", "-W", binary), binary)

    def test_manual_page_and_copyright(self):
        check_manual_page(os.path.join(self.root, "share", "man", "man1", "tavilon.1.gz"))
        check_copyright(os.path.join(self.root, "share", "doc", "tavilon", "copyright"))
        # The Debian changelog is the package's alone.
        self.assertEqual(os.listdir(os.path.join(self.root, "share", "doc", "tavilon")),
                         ["copyright"])

    def test_desktop_entry(self):
        path = os.path.join(self.root, "share", "applications", f"{APP_ID}.desktop")
        run("desktop-file-validate", path)
        entry = desktop_entry(path)
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Name"], "Tavilon")
        self.assertTrue(entry["Comment"])
        # The program where the package puts it, whatever folder it was installed from.
        self.assertEqual(entry["Exec"], f"{PREFIX}/bin/tavilon")
        self.assertEqual(entry["Icon"], APP_ID)
        self.assertEqual(entry["Categories"], "Network;")
        # The application menu finds Tavilon by these words too.
        self.assertEqual(entry["Keywords"], "Tailscale;VPN;exit node;gateway;")
        self.assertEqual(entry["StartupNotify"], "true")
        self.assertEqual(entry["X-GNOME-UsesNotifications"], "true")

    def test_an_entry_for_a_prefix_with_a_space_is_quoted(self):
        destdir = tempfile.mkdtemp(prefix="tavilon-install-")
        try:
            root = install(destdir, "/opt/Tavilon Test")
            path = os.path.join(root, "share", "applications", f"{APP_ID}.desktop")
            run("desktop-file-validate", path)
            self.assertEqual(desktop_entry(path)["Exec"], '"/opt/Tavilon Test/bin/tavilon"')
        finally:
            shutil.rmtree(destdir, ignore_errors=True)

    def test_the_readmes_uninstall_leaves_nothing_of_ours(self):
        prefix = tempfile.mkdtemp(prefix="tavilon-uninstall-")
        try:
            env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
            run(CMAKE, "--install", BUILD_DIR, "--prefix", prefix, env=env)
            run("sh", "-e", "-c", readme_uninstall())
            left = [os.path.relpath(os.path.join(folder, name), prefix)
                    for folder, folders, files in os.walk(prefix) for name in folders + files]
            # Only the shared folders the install made (bin, share/applications, ...) stay.
            self.assertEqual([path for path in left if "tavilon" in path.lower()], [])
            self.assertEqual([path for path in left
                              if not os.path.isdir(os.path.join(prefix, path))], [])
        finally:
            shutil.rmtree(prefix, ignore_errors=True)

    def test_the_icon_is_the_pages_mark(self):
        icon = os.path.join(self.root, "share", "icons", "hicolor", "scalable", "apps",
                            f"{APP_ID}.svg")
        self.assertEqual(svg_shapes(ElementTree.parse(icon).getroot()), page_mark())

    def test_icon_and_metainfo(self):
        icon = os.path.join(self.root, "share", "icons", "hicolor", "scalable", "apps",
                            f"{APP_ID}.svg")
        with open(icon) as f:
            self.assertIn("<svg", f.read())
        metainfo = os.path.join(self.root, "share", "metainfo", f"{APP_ID}.metainfo.xml")
        run("appstreamcli", "validate", "--no-net", metainfo)
        with open(metainfo) as f:
            self.assertIn(f"<launchable type=\"desktop-id\">{APP_ID}.desktop</launchable>",
                          f.read())


# Lintian's warnings that this package keeps, each for its reason.
LINTIAN_WARNINGS_KEPT = {
    # A Debian archive convention: an initial upload closes the bug that announced it. This
    # package is handed out, not uploaded, so there is no such bug.
    "initial-upload-closes-no-bugs",
}


class PackageTest(unittest.TestCase):
    """`cpack -G DEB`: what the package says of itself, what lintian says of it, and what it
    lays down, unpacked into a folder of the test's own (the machine's own packages are not
    touched)."""

    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="tavilon-deb-")
        run(CPACK, "-G", "DEB", "-B", cls.out, "--config",
            os.path.join(BUILD_DIR, "CPackConfig.cmake"))
        debs = glob.glob(os.path.join(cls.out, "*.deb"))
        if len(debs) != 1:
            raise AssertionError(f"one package expected: {os.listdir(cls.out)}")
        cls.deb = debs[0]
        cls.root = os.path.join(cls.out, "root")
        run("dpkg-deb", "-x", cls.deb, cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).strip()

    def test_deb_depends_on_the_libraries_it_uses_and_recommends_tailscale(self):
        self.assertEqual(self.field("Package"), "tavilon")
        self.assertEqual(self.field("Version"), f"{VERSION}-1")
        self.assertEqual(self.field("Recommends"), "tailscale, pkexec | policykit-1")
        self.assertEqual(self.field("Suggests"), "gnome-shell-extension-appindicator")
        depends = self.field("Depends")
        # From the program, its module and its HTTP helper, as dpkg-shlibdeps found them.
        for package in ("libgtk-3-0", "libwebkit2gtk-4.1-0", "libdbusmenu-glib4",
                        "libsecret-1-0", "libsqlite3-0", "libcurl4"):
            self.assertRegex(depends, rf"(^|, ){re.escape(package)}\b")
        # The https-only redirect options came with libcurl 7.85.
        self.assertRegex(depends, r"(^|, )libcurl4 \(>= 7\.85\.0\) \| libcurl4t64(,|$)")
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+\.[^<>@\s]+>$")
        for line in self.field("Description").split("\n"):
            self.assertLessEqual(len(line), 80, line)

        files = run("dpkg-deb", "-c", self.deb)
        for path in ("./usr/bin/tavilon", f"./usr/share/applications/{APP_ID}.desktop",
                     f"./usr/share/metainfo/{APP_ID}.metainfo.xml",
                     f"./usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
                     "./usr/share/man/man1/tavilon.1.gz", "./usr/share/doc/tavilon/copyright",
                     "./usr/share/doc/tavilon/changelog.Debian.gz"):
            self.assertIn(f" {path}\n", files)
        self.assertIn("/tavilon-webview.so\n", files)

    def test_lintian_finds_no_error(self):
        out = subprocess.run(["lintian", "--tag-display-limit", "0", self.deb],
                             capture_output=True, text=True)
        tags = re.findall(r"^([EW]): tavilon: (\S+)(.*)$", out.stdout, re.M)
        self.assertEqual([t for t in tags if t[0] == "E"], [], out.stdout + out.stderr)
        self.assertEqual([t for t in tags if t[1] not in LINTIAN_WARNINGS_KEPT], [],
                         out.stdout + out.stderr)
        # No ldconfig calls: the module is private, no library of the linker's path.
        control = run("dpkg-deb", "-I", self.deb)
        self.assertNotIn("postinst", control)
        self.assertNotIn("postrm", control)

    def test_unpacked_it_has_its_manual_page_copyright_and_changelog(self):
        doc = os.path.join(self.root, "usr", "share", "doc", "tavilon")
        check_manual_page(os.path.join(self.root, "usr", "share", "man", "man1", "tavilon.1.gz"))
        check_copyright(os.path.join(doc, "copyright"))
        with gzip.open(os.path.join(doc, "changelog.Debian.gz"), "rt") as f:
            changelog = f.read()
        self.assertTrue(changelog.startswith(f"tavilon ({VERSION}-1) unstable; urgency=medium\n"),
                        changelog)
        self.assertRegex(changelog, r"\n -- [^<>]+ <[^<>]+@[^<>]+>  \w{3}, \d{2} \w{3} \d{4} ")
        # Made by gzip -9n: no file name and no time inside.
        with open(os.path.join(doc, "changelog.Debian.gz"), "rb") as f:
            header = f.read(10)
        self.assertEqual(header[3] & 0x08, 0)  # no name
        self.assertEqual(header[4:8], b"\0\0\0\0")  # no time


class InstalledProgramTest(unittest.TestCase):
    """The installed program on the sandbox's desktop."""

    def setUp(self):
        if not in_private_network():
            self.skipTest("needs a network namespace of its own")
        if not _TRAY_HOST:
            _TRAY_HOST.append(StatusNotifierWatcher())
        self.destdir = tempfile.mkdtemp(prefix="tavilon-install-")
        self.root = install(self.destdir)
        self.program = os.path.join(self.root, "bin", "tavilon")
        self.box = Sandbox(self.program, FAKE, XWIN,
                           os.path.join(ARTIFACTS, "install", self._testMethodName))
        self.box.set_tailnet({"backend_state": "Running", "peers": [GATEWAY]})

    def tearDown(self):
        self.box.close()
        shutil.rmtree(self.destdir, ignore_errors=True)

    def test_starts_with_its_tray_and_its_window(self):
        p = self.box.start()

        def tray():
            if p.poll() is not None:
                raise RuntimeError(f"the program ended ({p.returncode}): "
                                   f"{p.stderr.read().decode()}")
            return "Not connected" in tray_labels(p.pid)
        # The first snapshot reaches the tray.
        wait_for("the tray's first state", tray)
        self.assertIn(f"Tavilon {VERSION} started.", self.box.events())
        # The window's web view comes from the installed module.
        self.box.wait_mapped(p)
        self.assertIn("WebKitWebProcess", wait_for("the web view's helpers",
                                                   lambda: web_helpers(p.pid)))
        with open(f"/proc/{p.pid}/maps") as f:
            mapped = {line.split()[-1] for line in f if "tavilon-webview.so" in line}
        self.assertEqual(len(mapped), 1, mapped)
        self.assertTrue(next(iter(mapped)).startswith(self.root + "/lib"), mapped)
        # Its icon is the logo the tree holds, though no icon theme here looks in the tree.
        icon = subprocess.run([XWIN, "icon", "Tavilon", str(p.pid)], capture_output=True,
                              text=True)
        self.assertEqual(icon.stdout.split(),
                         ["16x16", "24x24", "32x32", "48x48", "64x64", "128x128"])
        self.assertIsNone(p.poll())

    def test_without_a_tray_host_it_says_how_to_open_it(self):
        # The no-tray suite's start at login, on a session bus of its own where no watcher runs
        # (this suite keeps one for the tests above), with the installed program.
        env = dict(os.environ, TAVILON_PLAIN_BIN=self.program,
                   ARTIFACTS=os.path.join(ARTIFACTS, "install"))
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_no_tray.py")
        # Its output goes to a file, not a pipe: a daemon left running there may keep the pipe
        # open after the bus is gone, and reading to its end would wait for it.
        with tempfile.TemporaryFile(mode="w+") as out, tempfile.TemporaryFile(mode="w+") as err:
            ran = subprocess.run(
                [*SESSION_BUS, sys.executable, script,
                 "NoTrayTest.test_the_built_program_started_at_login_says_how_to_open_it"],
                env=env, stdout=out, stderr=err, timeout=300)
            out.seek(0)
            err.seek(0)
            stdout, stderr = out.read(), err.read()
        self.assertEqual(ran.returncode, 0, stdout + stderr)
        # Ran, not skipped.
        self.assertRegex(stderr, r"\nRan 1 test in [\d.]+s\n\nOK\n$")

    def test_the_page_in_the_installed_tree(self):
        # The test build beside the installed program loads the installed module, as the
        # program does, and lets WebDriver read the page.
        driven = os.path.join(self.root, "bin", "tavilon-automation")
        shutil.copy(AUTOMATION_BIN, driven)
        self.box.binary = driven
        driver = WebDriver(self.box)
        try:
            kind, snapshot = wait_for("the first snapshot", lambda: (lambda r: r[0] == "ok" and r)(
                driver.invoke("get_snapshot")))
            self.assertEqual(snapshot["platform"], "linux")
            driver.wait_text("How will you use this computer?", timeout=60)
            driver.screenshot("page")
        finally:
            driver.quit()


if __name__ == "__main__":
    run_suite(__file__)
