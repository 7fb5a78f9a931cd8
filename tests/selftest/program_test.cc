// The built program's "--self-test", run inside a network namespace with only loopback, so
// nothing it probes can leave this machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fake_tool.h"
#include "support/netns.h"

// Runs the built program as a child process with `--self-test` and checks the JSON report it
// writes to standard output or to a named file, against what the FakeTool fixture member was set
// up with. WholeProgram::run builds argv and an environment from this process's own, with the
// given variables replaced. It sends standard output and error to files in the test's temporary
// folder, starts the program there and waits for it. parse_report requires the text to equal its
// own two-space re-dump, so layout and key order are checked along with content. ids_but_vpn drops
// rows whose id starts with "vpn" before id lists are compared.
extern char** environ;

namespace tavilon {
namespace {

using test::FakeTool;
using test::read_file;
using test::TempDir;
using Json = nlohmann::ordered_json;

// Outcome of one run: the exit code (128 plus the signal number if the program was killed, -1 if
// it never started) and the whole text of standard output and error.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

class WholeProgram : public testing::NamespaceTest {
 protected:
  // Runs the program in `dir` with `args` after its name; `env` replaces variables.
  Ran run(const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {}) {
    // argv[0] is also the file posix_spawn executes, and posix_spawn does not search PATH, so
    // TAVILON_PROGRAM must be a path.
    std::vector<std::string> argv_text{TAVILON_PROGRAM};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers point into argv_text's strings, which stay alive until run returns, past the
    // spawn that reads them.
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      // An inherited entry is dropped when its name (the text before the first '=') is in `env`,
      // so each overridden variable appears once; an entry with no '=' is compared whole.
      if (!env.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string out_path = dir.file("stdout").string();
    const std::string err_path = dir.file("stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 are opened in the child with O_TRUNC, so output left in the folder by an
    // earlier run never shows up in this one.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The child starts in the temporary folder, so a relative report path such as "report.json"
    // lands there.
    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno, which is why rc itself goes to
    // strerror.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Ran ran;
    if (rc != 0) {
      ADD_FAILURE() << "could not start the program: " << std::strerror(rc);
      return ran;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A killed child is reported as 128 plus its signal; for example, signal 11 gives 139, so a
    // crash can't pass as exit code 0.
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ran.out = read_file(out_path).value_or("");
    ran.err = read_file(err_path).value_or("");
    return ran;
  }

  // The report's text checked for the two-space form; the parsed value.
  static Json parse_report(const std::string& text) {
    // Parsing with exceptions turned off yields a discarded value on bad input; that case is
    // reported and replaced by an empty object.
    const Json json = Json::parse(text, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << text;
    if (json.is_discarded()) return Json::object();
    // ordered_json keeps keys in document order, so dump(2) equals the input only when the input
    // used two-space indents, the same key order and no extra whitespace.
    EXPECT_EQ(json.dump(2), text);
    return json;
  }

  // The row ids, the other-VPN rows (which depend on this machine's processes) left out.
  static std::vector<std::string> ids_but_vpn(const Json& report) {
    std::vector<std::string> ids;
    for (const Json& check : report["checks"]) {
      const std::string id = check["id"];
      // rfind with position 0 is a starts-with test for "vpn".
      if (id.rfind("vpn", 0) != 0) ids.push_back(id);
    }
    return ids;
  }

  TempDir dir;
  FakeTool tool;
};

TEST_F(WholeProgram, ReportOnStandardOutput) {
  // This account may change Tailscale, whether it is root or not.
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  // Naming the running account as the operator in the fake tool's state is what the linux-operator
  // row, checked at index 2, expects to pass.
  tool.state()["prefs"]["operator"] = me->pw_name;
  tool.save();
  // No session bus to ask about the tray, whatever the machine running the tests has.
  const Ran ran = run({"--hidden", "--self-test"},
                      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.file("no-bus").string()}});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.err, "");
  ASSERT_FALSE(ran.out.empty());
  EXPECT_EQ(ran.out.back(), '\n');
  // The final line feed is cut off before the comparison, since dump(2) emits none.
  const Json json = parse_report(ran.out.substr(0, ran.out.size() - 1));

  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "appVersion", "platform", "tailscalePath",
                                            "tailscaleVersion", "backendState", "statusError",
                                            "gateways", "peers", "network", "report"}));
  EXPECT_EQ(json["ok"], true);
  EXPECT_EQ(json["platform"], "linux");
  EXPECT_EQ(json["tailscalePath"], tool.tool().string());
  EXPECT_EQ(json["tailscaleVersion"], "1.76.6");
  EXPECT_EQ(json["backendState"], "Running");
  EXPECT_TRUE(json["statusError"].is_null());
  EXPECT_EQ(json["gateways"],
            Json::parse(R"(["gateway-frankfurt", "gateway-home", "gateway-lyon"])"));
  EXPECT_EQ(json["peers"], 4);
  EXPECT_EQ(json["network"], Json::parse(R"({"interface":"","kind":"","localIp":null,)"
                                         R"("gatewayIp":null,"viaTailscale":false})"));

  const Json& report = json["report"];
  EXPECT_EQ(ids_but_vpn(report),
            (std::vector<std::string>{"installed", "running", "linux-operator", "internet", "dns",
                                      "control", "key", "udp", "policy", "gateway"}));
  // As the Diagnostics view shows it.
  EXPECT_EQ(report["checks"][2]["status"], "pass");
  EXPECT_EQ(report["checks"][2]["detail"], "This account can change Tailscale's settings.");
  EXPECT_EQ(report["checks"][3]["status"], "fail");  // no way out of the namespace
  EXPECT_EQ(report["checks"][5]["status"], "fail");
  EXPECT_TRUE(report["publicIp"].is_null());
  // Building the report must not have made the fake tool ping anything.
  EXPECT_EQ(tool.calls("ping").size(), 0u);
}

TEST_F(WholeProgram, ReportFileHasNoLineFeedAndReplacesTheOldFile) {
  // A 200,000-byte old file is larger than any report, so if it were written over without being
  // truncated, '#' bytes would remain; a last byte of '}' rules that out.
  dir.write("report.json", std::string(200'000, '#'));
  const Ran ran = run({"--self-test", "report.json"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "");
  const std::string text = read_file(dir.file("report.json")).value_or("");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(parse_report(text)["backendState"], "Running");
}

TEST_F(WholeProgram, UnwritableReportEndsWithThree) {
  const std::string path = dir.file("no-such-folder/report.json").string();
  const Ran ran = run({"--self-test", path});
  EXPECT_EQ(ran.code, 3);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "self-test: couldn't write " + path + ": No such file or directory\n");
}

TEST_F(WholeProgram, WithoutTheToolTheReportSaysSo) {
  // TAVILON_TAILSCALE names a file that does not exist and PATH holds only the temporary folder,
  // so the program should find no tool.
  const Ran ran = run({"--self-test"}, {{"TAVILON_TAILSCALE", dir.file("none").string()},
                                        {"PATH", dir.path().string()}});
  // If the report still names a tool path and mentions /usr/, the program found a tool this test
  // cannot hide, so the test is skipped.
  if (ran.out.find("\"tailscalePath\": null") == std::string::npos &&
      ran.out.find("/usr/") != std::string::npos) {
    GTEST_SKIP() << "this machine has a tailscale tool of its own";
  }
  EXPECT_EQ(ran.code, 0);
  const Json json = parse_report(ran.out.substr(0, ran.out.size() - 1));
  for (const char* key : {"tailscalePath", "tailscaleVersion", "backendState", "statusError"}) {
    EXPECT_TRUE(json[key].is_null()) << key;
  }
  EXPECT_EQ(json["gateways"], Json::array());
  EXPECT_EQ(json["peers"], 0);
  EXPECT_EQ(ids_but_vpn(json["report"]),
            (std::vector<std::string>{"installed", "internet", "dns", "control"}));
  // The fake tool must not have been run at all.
  EXPECT_TRUE(tool.calls().empty());
}

}  // namespace
}  // namespace tavilon
