// handoff_sentinel: runs the steps named on its command line against the Tesmar library and
// prints one result line per successful step; stops with exit status 2 at the first failure.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "probe/tesmar.hpp"

namespace {

struct StepState {
  bool descriptorsReady = false;
  tesmarTensorDescriptor_t x = nullptr;
  tesmarTensorDescriptor_t w = nullptr;
  tesmarTensorDescriptor_t y = nullptr;
  tesmarConvolutionDescriptor_t conv = nullptr;
  int32_t lastForwardStatus = 0;
};

// Writes a message on standard error after the result lines printed so far, so that the two
// streams keep their order when they go to one place.
__attribute__((format(printf, 1, 2))) void message(const char *format, ...) {
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

bool fail(const char *what, tesmarStatus_t status) {
  message("handoff_sentinel: %s failed with %d\n", what, static_cast<int>(status));
  return false;
}

// Creates and sets the four descriptors. Handles created before a failing call stay in the
// state so that main releases them.
bool setUpDescriptors(StepState &s) {
  tesmarStatus_t st = 0;
  if ((st = tesmarCreateTensorDescriptor(&s.x)) != 0) return fail("create x", st);
  if ((st = tesmarCreateTensorDescriptor(&s.w)) != 0) return fail("create w", st);
  if ((st = tesmarCreateTensorDescriptor(&s.y)) != 0) return fail("create y", st);
  if ((st = tesmarCreateConvolutionDescriptor(&s.conv)) != 0) return fail("create conv", st);
  if ((st = tesmarSet4dTensorDescriptor(s.x, 1, 1, 1, 4, 4)) != 0) return fail("set x", st);
  if ((st = tesmarSet4dTensorDescriptor(s.w, 1, 1, 1, 3, 3)) != 0) return fail("set w", st);
  if ((st = tesmarSet4dTensorDescriptor(s.y, 1, 1, 1, 2, 2)) != 0) return fail("set y", st);
  if ((st = tesmarInitConvolutionDescriptor(s.conv, 0, 0, 0, 1, 1, 1, 1)) != 0) return fail("init conv", st);
  s.descriptorsReady = true;
  return true;
}

bool convForward(StepState &s) {
  if (!s.descriptorsReady && !setUpDescriptors(s)) return false;
  const float alpha = 1.0f;
  const float beta = 0.0f;
  // A null library handle and null buffers: the step observes the status the library reports.
  s.lastForwardStatus = tesmarConvolutionForward(nullptr, &alpha, s.x, nullptr, s.w, nullptr, s.conv, 0, &beta,
                                                 s.y, nullptr, nullptr, 0);
  std::printf("conv_forward=%d\n", static_cast<int>(s.lastForwardStatus));
  return true;
}

bool runStep(StepState &s, const char *name) {
  if (std::strcmp(name, "get_version") == 0) {
    size_t major = 0, minor = 0, patch = 0;
    std::printf("get_version=%d\n", static_cast<int>(tesmarGetVersion(&major, &minor, &patch)));
    return true;
  }
  if (std::strcmp(name, "conv_forward") == 0) return convForward(s);
  if (std::strcmp(name, "error_string") == 0) {
    std::printf("error_string=%s\n", tesmarGetErrorString(s.lastForwardStatus));
    return true;
  }
  if (std::strcmp(name, "last_forwarded") == 0) {
    tesmarStatus_t error = 7;
    const tesmarStatus_t st = tesmarGetLastForwardedError(&error);
    if (st != 0) return fail("tesmarGetLastForwardedError", st);
    std::printf("last_forwarded=%d\n", static_cast<int>(error));
    return true;
  }
  if (std::strcmp(name, "last_forwarded_null") == 0) {
    std::printf("last_forwarded_null=%d\n", static_cast<int>(tesmarGetLastForwardedError(nullptr)));
    return true;
  }
  message("handoff_sentinel: unknown step '%s'\n", name);
  return false;
}

// strtol in base 10, keeping the low 32 bits of its result.
int32_t readCount(const char *text) {
  return static_cast<int32_t>(static_cast<uint32_t>(std::strtol(text, nullptr, 10)));
}

}  // namespace

int main(int argc, char **argv) {
  StepState state;
  const char *current = nullptr;  // the last argument taken as a step name
  int result = 0;

  for (int i = 1; i < argc && result == 0; ++i) {
    if (std::strcmp(argv[i], "repeat") != 0) {
      current = argv[i];
      result = runStep(state, current) ? 0 : 2;
      continue;
    }
    if (current == nullptr || i + 1 == argc) {
      message("handoff_sentinel: repeat needs a count and a step before it\n");
      result = 2;
      break;
    }
    const int32_t count = readCount(argv[++i]);
    for (int32_t run = 0; run < count && result == 0; ++run) result = runStep(state, current) ? 0 : 2;
  }

  // Results of the releases are of no use to the caller.
  if (state.conv != nullptr) tesmarDestroyConvolutionDescriptor(state.conv);
  if (state.x != nullptr) tesmarDestroyTensorDescriptor(state.x);
  if (state.w != nullptr) tesmarDestroyTensorDescriptor(state.w);
  if (state.y != nullptr) tesmarDestroyTensorDescriptor(state.y);
  return result;
}
