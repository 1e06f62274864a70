// The command line: --help and --version answer and exit 0; any other
// argument is refused with status 2 and the usage, and nothing starts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/e2e/harness.h"

namespace catalogue::e2e {
namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the binary with args, standard output and error into files of a
// temporary folder, with a port that would be free if it started serving.
Outcome RunBinary(const std::string& args, const std::string& env = "") {
  // Files of this process and call: ctest runs the tests side by side.
  static int calls = 0;
  const std::string stem =
      ::testing::TempDir() + "/args-" + std::to_string(getpid()) + "-" + std::to_string(++calls);
  const std::string out = stem + ".out", err = stem + ".err";
  const std::string command = env + " APIPORT=" + std::to_string(FreePort()) + " timeout 5 " +
                              ApiBinary() + " " + args + " >" + out + " 2>" + err;
  const int raw = std::system(command.c_str());
  Outcome r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

TEST(ArgumentsTest, HelpListsEverySettingWithItsDefault) {
  const Outcome r = RunBinary("--help");
  EXPECT_EQ(r.status, 0);
  for (const char* line :
       {"usage: api", "ENV (default \"dev\")", "APIPORT (default \"3000\")",
        "LOGLEVEL (default \"debug\")", "TRUSTEDPROXIES (default ", "READAPI (default \"false\")",
        "PREFLIGHT (default \"false\")", "METRICSPORT (default \"0\")", "STOREURL (default \"\")",
        "STRICT (default \"false\")", "STOREREPLICAS (default \"0\")",
        "redis+sentinel://[[user]:password@]host:port[,host:port...]/MASTERNAME[/db]",
        "WEBUI (default \"false\")", "READFROM (default \"store\")",
        "STRICT=true changes these answers", "409 {\"message\":\"Conflict\""}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
  }
  EXPECT_EQ(r.err, "");
}

TEST(ArgumentsTest, HelpSaysWhetherWriteTokensAreSetWithoutShowingThem) {
  const std::string token = "help-secret-token-0123456789";
  const struct {
    const char* env;
    const char* line;
  } cases[] = {
      {"", "WRITETOKENS (default \"\"; not set)\n"},
      {"WRITETOKENS=", "WRITETOKENS (default \"\"; not set)\n"},
      {"WRITETOKENS=help-secret-token-0123456789", "WRITETOKENS (default \"\"; set)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    const Outcome r = RunBinary("--help", c.env);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(token), std::string::npos) << r.out;
  }
}

TEST(ArgumentsTest, VersionPrintsTheVersion) {
  const Outcome r = RunBinary("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("api ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
}

TEST(ArgumentsTest, AnyOtherArgumentIsRefusedWithTheUsage) {
  for (const char* args : {"--port=1", "serve", "--help extra", "-v"}) {
    const Outcome r = RunBinary(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_NE(r.err.find("usage: api"), std::string::npos) << args;
    EXPECT_EQ(r.out, "") << args << ": nothing starts, so nothing is logged";
  }
}

}  // namespace
}  // namespace catalogue::e2e
