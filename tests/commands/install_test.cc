/*
 * Tests download_installer, which fetches an installer URL into a private folder, and the
 * install_tailscale command that wraps it. A loopback HTTP server serves a good body plus routes
 * that fail in different ways, and a TLS variant serves the same routes. A Gate holds one route's
 * reply open until the fixture releases it. DownloadTest builds an InstallerDownload request aimed
 * at that server, and InstallCommandTest copies the request into options.installer so the command
 * downloads from the same place. The checks cover the saved bytes, the folder's 0700 mode, that
 * failures leave an earlier installer untouched, and what the command replies, opens, logs and
 * shows as busy.
 */
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "commands/tailscale_fixture.h"
#include "diagnostics/loopback_server.h"
#include "http/fetch_helper.h"

namespace tavilon::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::tavilon::testing::Gate;
using ::tavilon::testing::LoopbackCertificate;
using ::tavilon::testing::LoopbackServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kOctets[] = "application/octet-stream";

// Deterministic binary body: byte i is i*7 mod 251, so byte 0 is 0 and byte 40 is 280 % 251 = 29.
// A body cut at a NUL byte or altered in transit fails the comparison.
std::string pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 7 % 251);
  return out;
}

// Serves an installer and the ways a download goes wrong.
void add_routes(httplib::Server& r, const std::string& body, Gate& gate) {
  // Captures the body by value, so the route keeps its own copy after add_routes returns.
  r.Get("/installer.exe", [body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, kOctets);
  });
  r.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  r.Get("/unavailable", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  r.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    // Announces 1000 bytes but writes only 500 and then returns false, so the connection ends
    // early and the client is left with 500 bytes missing.
    res.set_content_provider(1000, kOctets, [](size_t, size_t, httplib::DataSink& sink) {
      sink.write(std::string(500, 'c').data(), 500);
      return false;  // the connection drops halfway
    });
  });
  r.Get("/stall", [&gate](const httplib::Request&, httplib::Response& res) {
    // Sends 10 of the 1000 announced bytes, then blocks on the gate, so the client hits its
    // timeout while the server thread waits; the fixture's destructor releases the gate.
    res.set_content_provider(1000, kOctets, [&gate](size_t, size_t, httplib::DataSink& sink) {
      sink.write("0123456789", 10);
      gate.wait();
      return false;
    });
  });
  // /big declares its 2000-byte length up front; /big-chunked sends the same 2000 bytes chunked
  // with no declared length. Both must trip the same 1000-byte limit.
  r.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(2000, 'b'), kOctets);
  });
  r.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(kOctets, [](size_t, httplib::DataSink& sink) {
      sink.write(std::string(2000, 'b').data(), 2000);
      sink.done();
      return true;
    });
  });
  r.Get("/to-http", [](const httplib::Request& req, httplib::Response& res) {
    // Builds the target from the Host header so it points at the same random port, only over plain
    // http; the client must refuse to follow it.
    res.set_redirect("http://" + req.get_header_value("Host") + "/installer.exe");
  });
}

// Started and accepting: a server stopped before its loop runs would never stop.
bool start_serving(LoopbackServer& server) {
  if (!server.start()) return false;
  while (!server.routes().is_running()) std::this_thread::yield();
  return true;
}

class DownloadTest : public TailscaleCommandsTest {
 protected:
  DownloadTest() {
    // Routes are added before the server starts. Each test then changes the URL, limits or folder
    // as it needs.
    add_routes(server.routes(), body, gate);
    EXPECT_TRUE(start_serving(server));
    request.url = server.base() + "/installer.exe";
    // This folder does not exist yet, so the first download has to create it.
    request.folder = dir.file("tmp") / "Tavilon";
    request.fetch_helper = ::tavilon::testing::kTestFetchHelper;
    options.download_page = "https://127.0.0.1/download";  // recorded, never fetched
  }
  // Lets a stalled answer end before the server is stopped.
  ~DownloadTest() override { gate.release(); }

  // Fixed name the installer is saved under inside the folder.
  fs::path saved() const { return request.folder / "tailscale-setup-latest.exe"; }
  // Creates the folder as 0700 and leaves a file holding "earlier" under the saved name, so tests
  // can check that a failed download does not replace it.
  void earlier_installer() {
    fs::create_directories(request.folder);
    fs::permissions(request.folder, fs::perms::owner_all);
    std::ofstream(saved()) << "earlier";
  }

  const std::string body = pattern(100'000);
  // Declared before server, so it is destroyed after the server. The destructor body releases it
  // first, so a /stall reply blocked in wait can finish.
  Gate gate;
  LoopbackServer server;
  InstallerDownload request;
};

// A fresh folder is created with mode 0700 and holds only the saved file, with no leftover
// temporary file.
TEST_F(DownloadTest, SavesTheInstallerInANewPrivateFolder) {
  const Result<fs::path> path = download_installer(request);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, saved());
  EXPECT_EQ(read_file(saved()), body);
  EXPECT_EQ(mode_of(request.folder), 0700u);
  EXPECT_EQ(names_in(request.folder), std::vector<std::string>{"tailscale-setup-latest.exe"});
}

TEST_F(DownloadTest, ReplacesALinkInsteadOfWritingThroughIt) {
  const fs::path victim = dir.write("victim", "keep");
  fs::create_directories(request.folder);
  // The folder starts as 0755, so the download must also tighten it to 0700.
  fs::permissions(request.folder, fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
  // The saved name is a symlink to a file outside the folder. The download has to replace the link
  // rather than write into "victim".
  fs::create_symlink(victim, saved());
  ASSERT_TRUE(download_installer(request).ok());
  EXPECT_EQ(read_file(victim), "keep");
  // symlink_status looks at the entry itself, so this fails if the link was followed instead of
  // replaced.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(saved())));
  EXPECT_EQ(read_file(saved()), body);
  EXPECT_EQ(mode_of(request.folder), 0700u);
}

TEST_F(DownloadTest, RefusesAFolderThatIsALinkOrAFile) {
  fs::create_directories(request.folder.parent_path());
  const fs::path elsewhere = dir.file("elsewhere");
  fs::create_directory(elsewhere);

  // A directory symlink at the folder path is refused. The error names the path, and nothing lands
  // in the link's target.
  fs::create_directory_symlink(elsewhere, request.folder);
  const Result<fs::path> through_link = download_installer(request);
  ASSERT_FALSE(through_link.ok());
  EXPECT_THAT(through_link.error(), HasSubstr(request.folder.string()));
  EXPECT_THAT(names_in(elsewhere), IsEmpty());

  // Removes only the link and leaves "elsewhere" in place.
  fs::remove(request.folder);
  // Puts a plain file at exactly request.folder's path, which gives the system's "Not a directory"
  // text.
  dir.write("tmp/Tavilon", "a file");
  const Result<fs::path> over_file = download_installer(request);
  ASSERT_FALSE(over_file.ok());
  EXPECT_EQ(over_file.error(), request.folder.string() + ": Not a directory");
}

TEST_F(DownloadTest, AFailedDownloadLeavesTheEarlierInstallerAlone) {
  struct Case {
    std::string path;
    std::string error;  // substring of the error
    // The default limit is 1 GiB (1 << 30), far above any body here; only the two size cases lower
    // it to 1000.
    uint64_t max_bytes = uint64_t{1} << 30;
  };
  const std::vector<Case> cases = {
      {"/missing", "Download failed (404 Not Found)"},
      {"/unavailable", "Download failed (503 Service Unavailable)"},
      {"/cut", "transfer closed with 500 bytes remaining"},
      {"/stall", "Operation timed out"},
      {"/big", "the download is larger than 1000 bytes", 1000},
      {"/big-chunked", "the download is larger than 1000 bytes", 1000},
      {"/to-http", "Protocol \"http\" not supported"},
  };
  // The earlier installer must survive every case, and the folder must hold nothing else
  // afterwards, so no partial or temporary file is left behind.
  earlier_installer();
  // 500 ms bounds the /stall case, which would otherwise wait on the gate until teardown.
  request.timeout = std::chrono::milliseconds(500);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    request.url = server.base() + c.path;
    request.max_bytes = c.max_bytes;
    const Result<fs::path> result = download_installer(request);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error(), HasSubstr(c.error));
    EXPECT_EQ(read_file(saved()), "earlier");
    EXPECT_EQ(names_in(request.folder), std::vector<std::string>{"tailscale-setup-latest.exe"});
  }
}

TEST_F(DownloadTest, NoServerIsTheClientsConnectionError) {
  // Aims at a loopback port with nothing expected to listen, so the connection itself fails and no
  // file is created.
  request.url = "http://127.0.0.1:" + std::to_string(::tavilon::testing::closed_port()) + "/x";
  const Result<fs::path> result = download_installer(request);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), HasSubstr("Failed to connect to 127.0.0.1"));
  EXPECT_FALSE(fs::exists(saved()));
}

TEST_F(DownloadTest, OverHttpsOnlyATrustedCertificateServes) {
  // The certificate is self-signed. Without ca_file the client rejects it and saves nothing; with
  // ca_file set to that certificate, the same URL downloads.
  const std::optional<LoopbackCertificate> cert = LoopbackCertificate::make();
  ASSERT_TRUE(cert.has_value());
  // Passing the certificate makes this a TLS server on its own port, while the fixture's plain
  // server keeps running.
  LoopbackServer tls(&*cert);
  add_routes(tls.routes(), body, gate);
  ASSERT_TRUE(start_serving(tls));
  request.url = tls.base() + "/installer.exe";

  const Result<fs::path> untrusted = download_installer(request);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_THAT(untrusted.error(), HasSubstr("certificate"));
  EXPECT_FALSE(fs::exists(saved()));

  request.ca_file = cert->cert;
  const Result<fs::path> trusted = download_installer(request);
  ASSERT_TRUE(trusted.ok()) << trusted.error();
  EXPECT_EQ(read_file(saved()), body);
  cert->remove();
}

TEST(HttpStatusText, CodeAndStandardPhrase) {
  // Known codes get their reason phrase. An unassigned code such as 299 comes back as the bare
  // number.
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(502), "502 Bad Gateway");
  EXPECT_EQ(http_status_text(299), "299");
}

// The command around the download.
class InstallCommandTest : public DownloadTest {
 protected:
  // The command gets a copy of the fixture's request, so its downloads use the loopback server and
  // the temp folder.
  InstallCommandTest() { options.installer = request; }
  // The reply expected when the download fails and the page is opened instead. The leading "!"
  // appears on every failing reply these tests expect.
  std::string fallback(const std::string& why) {
    return "!Couldn't download Tailscale (" + why + "). Opened the download page instead.";
  }
};

// Busy texts one download shows: the downloading message, then kBusyNone when it ends.
const std::vector<std::string> kDownloadBusy = {"Downloading Tailscale…", kBusyNone};
const LogLine kDownloadedLine{"info",
                              "Downloaded the official Tailscale installer. Follow its steps to "
                              "finish."};

TEST_F(InstallCommandTest, StartsTheSavedInstaller) {
  earlier_installer();
  // Each of two calls downloads again over the existing file, opens the saved path, logs once and
  // shows the busy pair; a success leaves quiet_left at 300 seconds.
  for (int round = 0; round < 2; ++round) {
    // The reply is the saved path encoded as a JSON string, quotes included.
    EXPECT_EQ(call("install_tailscale"), json(saved().string()).dump());
  }
  EXPECT_EQ(read_file(saved()), body);
  EXPECT_THAT(opener->files(), ElementsAre(saved(), saved()));
  EXPECT_THAT(opener->uris(), IsEmpty());
  EXPECT_THAT(new_log(), ElementsAre(kDownloadedLine, kDownloadedLine));
  EXPECT_EQ(quiet_left(), std::chrono::seconds(300));
  EXPECT_FALSE(woken());
  std::vector<std::string> twice = kDownloadBusy;
  twice.insert(twice.end(), kDownloadBusy.begin(), kDownloadBusy.end());
  EXPECT_EQ(busy_texts(), twice);
}

TEST_F(InstallCommandTest, AFailedDownloadOpensTheDownloadPage) {
  struct Case {
    const char* name;
    std::string path;
    bool file_in_the_way;
    bool page_fails;
    std::string why;
  };
  // When the page also fails to open, the reply is still the same fallback text, so that failure
  // does not change the reply.
  const std::vector<Case> cases = {
      {"not found", "/missing", false, false, "Download failed (404 Not Found)"},
      {"page cannot open", "/missing", false, true, "Download failed (404 Not Found)"},
      {"a file named Tavilon", "/installer.exe", true, false,
       request.folder.string() + ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell->clear();
    // Fresh recorders, so each case sees only its own calls.
    opener = std::make_shared<RecordingOpener>();
    if (c.page_fails) opener->fail_uris("no browser");
    if (c.file_in_the_way) {
      // remove_all, because an earlier case may have left the folder with files in it.
      fs::remove_all(request.folder);
      dir.write("tmp/Tavilon", "a file");
    }
    // options holds its own copy of the request, so the URL is changed there and not in request.
    options.installer->url = server.base() + c.path;
    EXPECT_EQ(call("install_tailscale"), fallback(c.why));
    EXPECT_THAT(opener->uris(), ElementsAre("https://127.0.0.1/download"));
    EXPECT_THAT(opener->files(), IsEmpty());
    EXPECT_EQ(busy_texts(), kDownloadBusy);
    EXPECT_THAT(new_log(), IsEmpty());
    // A failed download leaves no quiet_left, unlike the 300 seconds after a success.
    EXPECT_EQ(quiet_left(), std::nullopt);
    EXPECT_FALSE(woken());
  }
}

TEST_F(InstallCommandTest, AnInstallerThatCannotStartIsTheReply) {
  // The download succeeds but opening the file fails. The opener's message becomes the reply, the
  // file stays, and the download is still logged.
  opener->fail_files("No application knows this file.");
  EXPECT_EQ(call("install_tailscale"), "!No application knows this file.");
  EXPECT_TRUE(fs::exists(saved()));
  EXPECT_THAT(new_log(), ElementsAre(kDownloadedLine));
  EXPECT_THAT(opener->uris(), IsEmpty());
  EXPECT_EQ(busy_texts(), kDownloadBusy);
  EXPECT_EQ(quiet_left(), std::nullopt);
  EXPECT_FALSE(woken());
}

// Opening the page is the whole step there, so it is a success.
TEST_F(InstallCommandTest, WithoutAnInstallerForThisPlatformOnlyThePageOpens) {
  // With no installer set, the command only opens the page: it shows no busy text, writes no log
  // and never creates the folder.
  options.installer.reset();
  EXPECT_EQ(call("install_tailscale"), "null");
  EXPECT_THAT(opener->uris(), ElementsAre("https://127.0.0.1/download"));
  EXPECT_THAT(busy_texts(), IsEmpty());
  EXPECT_THAT(new_log(), IsEmpty());
  EXPECT_FALSE(fs::exists(request.folder));

  // If the page itself cannot open, the opener's message becomes the error reply.
  opener->fail_uris("There's no desktop here to open it with.");
  EXPECT_EQ(call("install_tailscale"), "!There's no desktop here to open it with.");
}

}  // namespace
}  // namespace tavilon::test
