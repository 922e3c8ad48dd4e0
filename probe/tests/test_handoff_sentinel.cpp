// Runs the real handoff_sentinel against the stand-in library and compares standard output,
// standard error, exit status and the stand-in's call log byte for byte.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

// The POSIX environment array, copied below so the child starts from the test's own environment.
extern char **environ;

namespace {

// One run of the probe: its arguments, the extra environment entries, and the expected stdout,
// stderr, exit status and, optionally, call log.
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> env;  // NAME=value for the stand-in's controls
  // out, err and env may hold {probe} and {without_last_forwarded}, which are replaced before use;
  // calls is compared as written.
  std::string out;
  std::string err;
  // Checked only after the process is known to have exited normally.
  int status = 0;
  // An empty string expects no library call at all, which also holds when the log file was never
  // created.
  std::optional<std::string> calls;  // the stand-in's call log, when the case checks it
  bool oneStream = false;            // both streams into one file, expected to hold out then err
};

// googletest finds this through argument-dependent lookup and prints only the case name, not every
// field, in failure messages.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Stand-in statuses and log lines.
const std::string kRepeatMessage = "handoff_sentinel: repeat needs a count and a step before it\n";
const std::string kCreateX = "tesmarCreateTensorDescriptor -> 0 t1\n";
const std::string kCreateW = "tesmarCreateTensorDescriptor -> 0 t2\n";
const std::string kCreateY = "tesmarCreateTensorDescriptor -> 0 t3\n";
const std::string kCreateConv = "tesmarCreateConvolutionDescriptor -> 0 c1\n";
// The numbers after the handle are data type, n, c, h and w. Here x is 1x1x4x4, w is 3x3 and y is
// 2x2, matching a 3x3 filter over a 4x4 input with stride 1 and no padding (4 - 3 + 1 = 2).
const std::string kSetX = "tesmarSet4dTensorDescriptor t1 1 1 1 4 4 -> 0\n";
const std::string kSetW = "tesmarSet4dTensorDescriptor t2 1 1 1 3 3 -> 0\n";
const std::string kSetY = "tesmarSet4dTensorDescriptor t3 1 1 1 2 2 -> 0\n";
// Mode 0, padding 0 and 0, stride 1 and 1, dilation 1 and 1.
const std::string kInitConv = "tesmarInitConvolutionDescriptor c1 0 0 0 1 1 1 1 -> 0\n";
// The expected set-up: all four descriptors are created first, then set in the same order. It
// appears once per run, however many forward steps follow.
const std::string kSetUp = kCreateX + kCreateW + kCreateY + kCreateConv + kSetX + kSetW + kSetY + kInitConv;
// A null handle, so the status is 1. alpha is 1, beta 0 and algo 0; the data and workspace
// pointers are null and the workspace size is 0.
const std::string kForward = "tesmarConvolutionForward null 1 t1 null t2 null c1 0 0 t3 null null 0 -> 1\n";
const std::string kReleaseTensors = "tesmarDestroyTensorDescriptor t1 -> 0\n"
                                    "tesmarDestroyTensorDescriptor t2 -> 0\n"
                                    "tesmarDestroyTensorDescriptor t3 -> 0\n";
// The convolution descriptor is released first, then the tensors in creation order.
const std::string kReleaseAll = "tesmarDestroyConvolutionDescriptor c1 -> 0\n" + kReleaseTensors;
const std::string kVersion = "tesmarGetVersion -> 0\n";

// Joins n copies of s; an n of zero or less gives an empty string.
std::string times(int n, const std::string &s) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// A one-entry failure control: fail("tesmarGetVersion", 1, -4) gives
// "TESMAR_STANDIN_FAIL=tesmarGetVersion:1:-4".
std::string fail(const char *function, int call, int status) {
  return std::string("TESMAR_STANDIN_FAIL=") + function + ":" + std::to_string(call) + ":" + std::to_string(status);
}

// Count cases rely on the repeat count taking the low 32 bits of strtol's result. For example,
// "4294967298" is 2^32 + 2, so it repeats twice for three runs, while "99999999999999999999"
// clamps to LONG_MAX, whose low 32 bits read as -1, so it does not repeat.
std::vector<Case> cases() {
  // get_version prints the status the library returned.
  const std::string version = "get_version=0\n";
  std::vector<Case> c = {
      {"NoArguments", {}, {}, "", "", 0, ""},
      {"GetVersion", {"get_version"}, {}, version, "", 0, kVersion},
      {"ErrorStringAlone", {"error_string"}, {}, "error_string=success\n", "", 0, "tesmarGetErrorString 0\n"},
      {"ConvForwardRepeatedSetsUpOnce", {"conv_forward", "repeat", "3"}, {}, times(4, "conv_forward=1\n"), "", 0,
       kSetUp + times(4, kForward) + kReleaseAll},
      {"LaterConvForwardReusesDescriptors", {"conv_forward", "get_version", "conv_forward"}, {},
       "conv_forward=1\n" + version + "conv_forward=1\n", "", 0, kSetUp + kForward + kVersion + kForward + kReleaseAll},
      {"ErrorStringBeforeAndAfterForward", {"error_string", "conv_forward", "error_string"}, {},
       "error_string=success\nconv_forward=1\nerror_string=library not initialized\n", "", 0,
       "tesmarGetErrorString 0\n" + kSetUp + kForward + "tesmarGetErrorString 1\n" + kReleaseAll},
      {"LastForwardedBeforeAndAfterForward", {"last_forwarded", "conv_forward", "last_forwarded"}, {},
       "last_forwarded=0\nconv_forward=1\nlast_forwarded=1\n", "", 0,
       "tesmarGetLastForwardedError ptr -> 0\n" + kSetUp + kForward + "tesmarGetLastForwardedError ptr -> 0\n" +
           kReleaseAll},
      {"LastForwardedNull", {"last_forwarded_null"}, {}, "last_forwarded_null=3\n", "", 0,
       "tesmarGetLastForwardedError null -> 3\n"},
      {"LastForwardedWithoutWritePrintsPreset", {"last_forwarded"}, {"TESMAR_STANDIN_LAST_FORWARDED_NO_WRITE=1"},
       "last_forwarded=7\n", "", 0, std::nullopt},
      {"LastForwardedFailure", {"last_forwarded", "get_version"}, {fail("tesmarGetLastForwardedError", 1, 5)}, "",
       "handoff_sentinel: tesmarGetLastForwardedError failed with 5\n", 2, "tesmarGetLastForwardedError ptr -> 5\n"},
      {"LastForwardedNullStatusIsPrintedNotFailed", {"last_forwarded_null"},
       {fail("tesmarGetLastForwardedError", 1, 0)}, "last_forwarded_null=0\n", "", 0, std::nullopt},
      {"GetVersionStatusIsPrintedNotFailed", {"get_version", "get_version"}, {fail("tesmarGetVersion", 1, -4)},
       "get_version=-4\nget_version=0\n", "", 0, std::nullopt},
      {"ForwardStatusIsPrintedAndKept", {"conv_forward", "error_string", "last_forwarded"},
       {fail("tesmarConvolutionForward", 1, -3)}, "conv_forward=-3\nerror_string=unknown status\nlast_forwarded=-3\n",
       "", 0, std::nullopt},
      {"ForwardSuccessResetsErrorString", {"conv_forward", "conv_forward", "error_string"},
       {fail("tesmarConvolutionForward", 2, 0)}, "conv_forward=1\nconv_forward=0\nerror_string=success\n", "", 0,
       std::nullopt},
      {"ReleaseResultsAreIgnored", {"conv_forward"}, {fail("tesmarDestroyConvolutionDescriptor", 1, 6)},
       "conv_forward=1\n", "", 0, kSetUp + kForward + "tesmarDestroyConvolutionDescriptor c1 -> 6\n" + kReleaseTensors},

      // Misplaced "repeat".
      {"RepeatFirst", {"repeat", "2"}, {}, "", kRepeatMessage, 2, ""},
      {"RepeatLast", {"get_version", "repeat"}, {}, version, kRepeatMessage, 2, kVersion},
      {"RepeatAloneIsMisplaced", {"repeat"}, {}, "", kRepeatMessage, 2, ""},
      {"RepeatStopsProcessing", {"repeat", "get_version", "get_version"}, {}, "", kRepeatMessage, 2, ""},

      // Counts: strtol in base 10, low 32 bits.
      {"CountZero", {"get_version", "repeat", "0"}, {}, version, "", 0, kVersion},
      {"CountNegative", {"get_version", "repeat", "-1"}, {}, version, "", 0, kVersion},
      {"CountWithoutDigits", {"get_version", "repeat", "abc"}, {}, version, "", 0, kVersion},
      {"CountEmpty", {"get_version", "repeat", ""}, {}, version, "", 0, kVersion},
      {"CountTrailingText", {"get_version", "repeat", "3x"}, {}, times(4, version), "", 0, times(4, kVersion)},
      {"CountLeadingBlank", {"get_version", "repeat", " 3"}, {}, times(4, version), "", 0, std::nullopt},
      {"CountPlusSign", {"get_version", "repeat", "+2"}, {}, times(3, version), "", 0, std::nullopt},
      {"CountNotHex", {"get_version", "repeat", "0x2"}, {}, version, "", 0, std::nullopt},
      {"CountLeadingZerosNotOctal", {"get_version", "repeat", "010"}, {}, times(11, version), "", 0, std::nullopt},
      {"CountWrapsTo2", {"get_version", "repeat", "4294967298"}, {}, times(3, version), "", 0, std::nullopt},
      {"CountWrapsToMinus1", {"get_version", "repeat", "4294967295"}, {}, version, "", 0, std::nullopt},
      {"CountWrapsToInt32Min", {"get_version", "repeat", "2147483648"}, {}, version, "", 0, std::nullopt},
      {"NegativeCountWrapsTo1", {"get_version", "repeat", "-4294967295"}, {}, times(2, version), "", 0,
       std::nullopt},
      {"CountBeyondLongSaturates", {"get_version", "repeat", "99999999999999999999"}, {}, version, "", 0,
       std::nullopt},
      // 2^63 + 2 and -2^63 - 2^32 + 2 would wrap to 2; strtol clamps them to LONG_MAX and LONG_MIN.
      {"CountJustBeyondLongSaturates", {"get_version", "repeat", "9223372036854775810"}, {}, version, "", 0,
       std::nullopt},
      {"CountBelowLongSaturates", {"get_version", "repeat", "-9223372041149743102"}, {}, version, "", 0,
       std::nullopt},
      {"StepNameAsCountIsZero", {"get_version", "repeat", "conv_forward"}, {}, version, "", 0, kVersion},
      {"RepeatAsCountIsConsumed", {"get_version", "repeat", "repeat", "1"}, {}, version,
       "handoff_sentinel: unknown step '1'\n", 2, kVersion},

      // Repeat chains.
      {"RepeatChain", {"get_version", "repeat", "2", "repeat", "1"}, {}, times(4, version), "", 0,
       times(4, kVersion)},
      {"CountNeverBecomesCurrentStep", {"get_version", "repeat", "conv_forward", "repeat", "1"}, {},
       times(2, version), "", 0, times(2, kVersion)},
      {"RepeatFollowsLatestStep", {"get_version", "error_string", "repeat", "2"}, {},
       version + times(3, "error_string=success\n"), "", 0, std::nullopt},
      {"FailureInsideRepetitionStopsAll", {"last_forwarded", "repeat", "5", "get_version"},
       {fail("tesmarGetLastForwardedError", 3, 4)}, times(2, "last_forwarded=0\n"),
       "handoff_sentinel: tesmarGetLastForwardedError failed with 4\n", 2,
       times(2, "tesmarGetLastForwardedError ptr -> 0\n") + "tesmarGetLastForwardedError ptr -> 4\n"},

      // Unknown steps.
      {"UnknownStepStopsBeforeNext", {"get_versions", "get_version"}, {}, "",
       "handoff_sentinel: unknown step 'get_versions'\n", 2, ""},
      {"StepNamesAreCaseSensitive", {"Get_Version"}, {}, "", "handoff_sentinel: unknown step 'Get_Version'\n", 2, ""},
      {"TrailingBlankIsUnknown", {"get_version "}, {}, "", "handoff_sentinel: unknown step 'get_version '\n", 2, ""},
      {"EmptyNameIsUnknown", {"get_version", ""}, {}, version, "handoff_sentinel: unknown step ''\n", 2, kVersion},
      {"PrefixIsUnknown", {"last_forwarded_nul"}, {}, "", "handoff_sentinel: unknown step 'last_forwarded_nul'\n", 2,
       ""},

      // Both streams into one file: the message comes after the lines printed before it.
      {"MessageFollowsEarlierLinesInOneStream", {"get_version", "error_string", "nope"}, {},
       version + "error_string=success\n", "handoff_sentinel: unknown step 'nope'\n", 2, std::nullopt, true},

      // A library without one of the ten functions stops the probe when it is loaded: no step runs,
      // not even one that needs only the other functions.
      {"MissingFunctionFailsAtLoad", {"get_version"}, {"LD_LIBRARY_PATH={without_last_forwarded}"}, "",
       "{probe}: symbol lookup error: {probe}: undefined symbol: tesmarGetLastForwardedError\n", 127, ""},
  };

  // A failing set-up call: its label and status, no forward convolution, the handles created
  // before it released (convolution descriptor first), and nothing after it runs.
  struct SetUpFailure {
    // Also the step named in the expected message and, with its space turned into an underscore,
    // part of the test name.
    const char *label;
    const char *function;
    // Which call of the function fails, counting from 1: y is the third tensor created and the
    // third one set, so its entries use 3.
    int call;
    int status;
    std::string before;    // log of the set-up calls that succeeded
    std::string failed;    // log line of the failing call
    std::string released;  // log of the releases at exit
  };
  const std::string tensor1 = "tesmarDestroyTensorDescriptor t1 -> 0\n";
  const std::string tensor2 = "tesmarDestroyTensorDescriptor t2 -> 0\n";
  // Each run is get_version, conv_forward, get_version; the second get_version never runs because
  // the failure ends the probe with status 2. INT32_MIN is written as -2147483647 - 1 because
  // 2147483648 does not fit an int and brace initialization rejects the narrowing.
  const SetUpFailure failures[] = {
      {"create x", "tesmarCreateTensorDescriptor", 1, 2, "", "tesmarCreateTensorDescriptor -> 2\n", ""},
      {"create w", "tesmarCreateTensorDescriptor", 2, -1, kCreateX, "tesmarCreateTensorDescriptor -> -1\n", tensor1},
      {"create y", "tesmarCreateTensorDescriptor", 3, 2, kCreateX + kCreateW, "tesmarCreateTensorDescriptor -> 2\n",
       tensor1 + tensor2},
      {"create conv", "tesmarCreateConvolutionDescriptor", 1, 2, kCreateX + kCreateW + kCreateY,
       "tesmarCreateConvolutionDescriptor -> 2\n", kReleaseTensors},
      {"set x", "tesmarSet4dTensorDescriptor", 1, 3, kCreateX + kCreateW + kCreateY + kCreateConv,
       "tesmarSet4dTensorDescriptor t1 1 1 1 4 4 -> 3\n", kReleaseAll},
      {"set w", "tesmarSet4dTensorDescriptor", 2, 2147483647, kCreateX + kCreateW + kCreateY + kCreateConv + kSetX,
       "tesmarSet4dTensorDescriptor t2 1 1 1 3 3 -> 2147483647\n", kReleaseAll},
      {"set y", "tesmarSet4dTensorDescriptor", 3, -2147483647 - 1,
       kCreateX + kCreateW + kCreateY + kCreateConv + kSetX + kSetW,
       "tesmarSet4dTensorDescriptor t3 1 1 1 2 2 -> -2147483648\n", kReleaseAll},
      {"init conv", "tesmarInitConvolutionDescriptor", 1, 4,
       kCreateX + kCreateW + kCreateY + kCreateConv + kSetX + kSetW + kSetY,
       "tesmarInitConvolutionDescriptor c1 0 0 0 1 1 1 1 -> 4\n", kReleaseAll},
  };
  // Adds one case per entry, each with the same steps and a single injected failure.
  for (const SetUpFailure &f : failures) {
    std::string name = std::string("SetUpFails_") + f.label;
    // Only the first space is replaced, and each label has exactly one, so "create x" becomes
    // "SetUpFails_create_x", which is a valid googletest name.
    name[name.find(' ')] = '_';
    c.push_back({name,
                 {"get_version", "conv_forward", "get_version"},
                 {fail(f.function, f.call, f.status)},
                 version,
                 std::string("handoff_sentinel: ") + f.label + " failed with " + std::to_string(f.status) + "\n",
                 2,
                 kVersion + f.before + f.failed + f.released});
  }
  return c;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not matched again.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// HANDOFF_SENTINEL_PATH and STANDIN_WITHOUT_LAST_FORWARDED_DIR are macros defined outside this
// file.
std::string placeholders(const std::string &text) {
  return replaceAll(replaceAll(text, "{probe}", HANDOFF_SENTINEL_PATH), "{without_last_forwarded}",
                    STANDIN_WITHOUT_LAST_FORWARDED_DIR);
}

// A file that cannot be opened reads as an empty string, so a log that was never written compares
// equal to "".
std::string readFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each case runs in a fresh temporary directory that holds its output files and the call log.
class HandoffSentinel : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why it gets the string's writable
    // buffer.
    std::string pattern = testing::TempDir() + "handoff_sentinel.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // dir_ is still empty when SetUp's assertion failed. Errors while removing are ignored so that
    // cleanup never fails a case.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  std::filesystem::path dir_;
};

TEST_P(HandoffSentinel, Run) {
  const Case &c = GetParam();
  const std::string probe = HANDOFF_SENTINEL_PATH;
  const std::filesystem::path out = dir_ / "stdout", err = dir_ / "stderr", calls = dir_ / "calls";

  // The caller's environment without library paths or stand-in controls, then the case's own.
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    // Dropped so the runner's own settings can neither redirect the library lookup nor inject
    // failures; each case adds only the entries it lists.
    if (entry.starts_with("LD_LIBRARY_PATH=") || entry.starts_with("TESMAR_STANDIN_")) continue;
    env.emplace_back(entry);
  }
  // Always set, so every case logs into its own directory, even when its log is not compared.
  env.push_back("TESMAR_STANDIN_LOG=" + calls.string());
  for (const std::string &e : c.env) env.push_back(placeholders(e));

  // posix_spawn takes non-const pointers but does not change the strings. argv[0] is the probe
  // path, which the loader's message quotes as {probe}.
  std::vector<char *> argv{const_cast<char *>(probe.c_str())};
  for (const std::string &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char *> envp;
  // These point into env's strings, which must stay alive until the spawn returns.
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
  // Reading from /dev/null keeps the probe from waiting on the test's input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // stderr becomes a copy of the stdout descriptor opened just before, so both share one file
  // offset and the bytes land in the order they were written.
  if (c.oneStream)
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  // posix_spawn returns an error number instead of setting errno, hence strerror(spawned).
  const int spawned = posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv.data(), envp.data());
  // Freed before the assertion, so the actions are released even when the spawn failed.
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0) << std::strerror(spawned);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  // A process killed by a signal, such as an abort, fails here, before WEXITSTATUS is read.
  ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);

  // With one stream, the file must hold the expected stdout followed by the expected stderr.
  if (c.oneStream) {
    EXPECT_EQ(readFile(out), placeholders(c.out + c.err));
  } else {
    EXPECT_EQ(readFile(out), placeholders(c.out));
    EXPECT_EQ(readFile(err), placeholders(c.err));
  }
  EXPECT_EQ(WEXITSTATUS(wstatus), c.status);
  // The log is compared only for cases that set one, and without placeholder replacement.
  if (c.calls) {
    EXPECT_EQ(readFile(calls), *c.calls);
  }
}

// Each instance is named after its case, so failures read as Cases/HandoffSentinel.Run/<name>.
INSTANTIATE_TEST_SUITE_P(Cases, HandoffSentinel, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

}  // namespace
