// A stand-in for the Tesmar library: the ten functions of its interface with ordinary
// behaviour, plus test controls read from the environment on first use:
//   TESMAR_STANDIN_FAIL=<function>:<n>:<status>[,...]  the n-th call (from 1) of <function>
//       returns <status> and does nothing else (tesmarGetErrorString has no status to fail).
//   TESMAR_STANDIN_LAST_FORWARDED_NO_WRITE=<non-empty>  tesmarGetLastForwardedError succeeds
//       without writing through its address.
//   TESMAR_STANDIN_LOG=<path>  appends one line per call, in call order.
// Built once with all ten functions and once without tesmarGetLastForwardedError
// (TESMAR_STANDIN_WITHOUT_LAST_FORWARDED), to exercise a library that lacks a function.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "probe/tesmar.hpp"

// Each descriptor is numbered from 1 within its kind, in creation order, and that number is what
// the log shows, as in t1 or c1.
struct tesmarTensorDescriptor {
  unsigned id;
  // Becomes true once a set or init call on this descriptor has succeeded.
  bool set = false;
  tesmarDataType_t dataType = 0;
  // Held in the order n, c, h, w.
  int32_t dims[4] = {0, 0, 0, 0};
};

struct tesmarConvolutionDescriptor {
  unsigned id;
  bool set = false;
  tesmarConvolutionMode_t mode = 0;
  // Padding H and W, then stride H and W, then dilation H and W, in the order the init call takes
  // them.
  int32_t params[6] = {0, 0, 0, 0, 0, 0};
};

namespace {

// The statuses this library produces itself, which tesmarGetErrorString turns into text; any other
// value can only come from an injected failure.
enum : tesmarStatus_t {
  kSuccess = 0,
  kNotInitialized = 1,
  kAllocFailed = 2,
  kBadParam = 3,
  kNotSupported = 4,
};

// One entry of TESMAR_STANDIN_FAIL; call counts from 1.
struct Injection {
  std::string function;
  unsigned long call;
  tesmarStatus_t status;
};

// Aborting means a mistyped control can never be ignored silently. The %.*s form is used because
// the view need not end in a terminator.
[[noreturn]] void badControl(const char *variable, std::string_view entry) {
  std::fprintf(stderr, "tesmar stand-in: bad %s entry '%.*s'\n", variable, static_cast<int>(entry.size()),
               entry.data());
  std::abort();
}

// Copies the text because strtol needs a terminated string, and clears errno so that an overflow
// (ERANGE) is caught. The end pointer must reach the terminator, so "3x" is rejected, but strtol
// still skips leading blanks and takes a sign, so " +2" gives 2. Empty text is rejected up front
// because strtol would leave end on the terminator and report 0.
bool parseNumber(std::string_view text, long &out) {
  if (text.empty()) return false;
  const std::string copy(text);
  char *end = nullptr;
  errno = 0;
  out = std::strtol(copy.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

// Live descriptors of one kind: lets calls reject handles this library did not hand out.
template <class T>
class Registry {
 public:
  // Numbers are never reused, so a descriptor made after another was freed still gets a new
  // number.
  T *add() {
    live_.push_back(new T{++lastId_});
    return live_.back();
  }
  // A linear search by address; null is never held.
  bool holds(const T *d) const { return std::find(live_.begin(), live_.end(), d) != live_.end(); }
  // Frees a live descriptor; false for one not held.
  bool release(T *d) {
    const auto it = std::find(live_.begin(), live_.end(), d);
    if (it == live_.end()) return false;
    live_.erase(it);
    delete d;
    return true;
  }

 private:
  // Owns the descriptors it lists; release is the only place one is deleted.
  std::vector<T *> live_;
  unsigned lastId_ = 0;
};

class StandIn {
 public:
  // The environment is read once, when the first call builds the instance. An empty log path turns
  // logging off, and an empty failure list parses to no injections.
  StandIn() {
    if (const char *log = std::getenv("TESMAR_STANDIN_LOG"); log != nullptr && *log != '\0') logPath_ = log;
    const char *noWrite = std::getenv("TESMAR_STANDIN_LAST_FORWARDED_NO_WRITE");
    lastForwardedWithoutWrite_ = noWrite != nullptr && *noWrite != '\0';
    if (const char *fail = std::getenv("TESMAR_STANDIN_FAIL"); fail != nullptr) parseInjections(fail);
  }

  // Every entry point holds this lock for the whole call, including its log line, so counts, the
  // registries and the log stay in one call order across threads.
  std::mutex mutex;
  // Written by every forward call, injected or not, and read by tesmarGetLastForwardedError; it is
  // 0 until the first forward call.
  tesmarStatus_t lastForwarded = kSuccess;
  bool lastForwardedWithoutWrite() const { return lastForwardedWithoutWrite_; }

  // Counts the call and returns true with the status to report when a failure is injected.
  bool injected(const char *function, tesmarStatus_t &status) {
    // operator[] starts a new name at 0, so the first call counts as 1. The call is counted before
    // any argument check, and when two entries name the same call, the one listed first wins.
    const unsigned long call = ++calls_[function];
    for (const Injection &i : injections_) {
      if (i.call == call && i.function == function) {
        status = i.status;
        return true;
      }
    }
    return false;
  }

  // The file is opened and closed for each line, so every finished call is on disk even if the
  // process ends abruptly. If it cannot be opened, the line is dropped without an error.
  void log(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    if (logPath_.empty()) return;
    std::FILE *f = std::fopen(logPath_.c_str(), "a");
    if (f == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(f, format, args);
    va_end(args);
    std::fputc('\n', f);
    std::fclose(f);
  }

  // The overload is chosen only by the pointer's type and the value is never read, which is why
  // createDescriptor can pass a null pointer cast to the kind it wants.
  Registry<tesmarTensorDescriptor> &registry(const tesmarTensorDescriptor *) { return tensors_; }
  Registry<tesmarConvolutionDescriptor> &registry(const tesmarConvolutionDescriptor *) { return convolutions_; }

 private:
  // For example, "tesmarGetVersion:1:-4,tesmarConvolutionForward:2:0" gives two injections. A
  // trailing comma just ends the loop. An empty entry between commas has no colon, so it aborts,
  // and so do an empty function name and a call number below 1.
  void parseInjections(std::string_view text) {
    while (!text.empty()) {
      const size_t comma = text.find(',');
      const std::string_view entry = text.substr(0, comma);
      text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
      const size_t first = entry.find(':');
      // When there is no first colon, the second search is skipped instead of starting past the
      // end.
      const size_t second = first == std::string_view::npos ? first : entry.find(':', first + 1);
      long call = 0, status = 0;
      if (second == std::string_view::npos || first == 0 ||
          !parseNumber(entry.substr(first + 1, second - first - 1), call) || call < 1 ||
          !parseNumber(entry.substr(second + 1), status) || status < INT32_MIN || status > INT32_MAX)
        badControl("TESMAR_STANDIN_FAIL", entry);
      injections_.push_back({std::string(entry.substr(0, first)), static_cast<unsigned long>(call),
                             static_cast<tesmarStatus_t>(status)});
    }
  }

  std::string logPath_;
  bool lastForwardedWithoutWrite_ = false;
  std::vector<Injection> injections_;
  std::unordered_map<std::string, unsigned long> calls_;
  Registry<tesmarTensorDescriptor> tensors_;
  Registry<tesmarConvolutionDescriptor> convolutions_;
};

// Never destroyed: descriptors a caller still holds at exit stay reachable, and calls made
// from other exit handlers still find the library.
StandIn &standIn() {
  // A function-local static, so it is built once, on the first call from any thread.
  static StandIn *instance = new StandIn;
  return *instance;
}

// Prefix letters for log names: t for tensor descriptors, c for convolution descriptors.
char kind(const tesmarTensorDescriptor *) { return 't'; }
char kind(const tesmarConvolutionDescriptor *) { return 'c'; }

// Names a handle in the log: its kind letter and number, "null", or "?" for one not held.
template <class T>
std::string name(StandIn &lib, const T *d) {
  if (d == nullptr) return "null";
  return lib.registry(d).holds(d) ? kind(d) + std::to_string(d->id) : "?";
}
// Only whether the pointer is null is logged, so log lines never depend on addresses.
const char *pointer(const void *p) { return p == nullptr ? "null" : "ptr"; }
// Reads the value as a float, as the interface states; an alpha of 1.0f logs as "1".
std::string scalar(const void *p) {
  if (p == nullptr) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(*static_cast<const float *>(p)));
  return text;
}

// On an injected failure or a null out pointer, *desc is left unwritten and no number is used up.
// On success the log line ends with the new name, as in "tesmarCreateTensorDescriptor -> 0 t1".
template <class T>
tesmarStatus_t createDescriptor(const char *function, T **desc) {
  StandIn &lib = standIn();
  std::lock_guard lock(lib.mutex);
  tesmarStatus_t status = kSuccess;
  std::string created;
  if (!lib.injected(function, status)) {
    if (desc == nullptr) {
      status = kBadParam;
    } else {
      *desc = lib.registry(static_cast<const T *>(nullptr)).add();
      created = name(lib, *desc);
    }
  }
  lib.log("%s -> %d%s%s", function, status, created.empty() ? "" : " ", created.c_str());
  return status;
}

template <class T>
tesmarStatus_t destroyDescriptor(const char *function, T *desc) {
  StandIn &lib = standIn();
  std::lock_guard lock(lib.mutex);
  const std::string which = name(lib, desc);
  tesmarStatus_t status = kSuccess;
  if (!lib.injected(function, status) && !lib.registry(desc).release(desc)) status = kBadParam;
  lib.log("%s %s -> %d", function, which.c_str(), status);
  return status;
}

}  // namespace

extern "C" {

// Writes 1, 0, 0 only when all three pointers are non-null; otherwise nothing is written and
// kBadParam is returned.
tesmarStatus_t tesmarGetVersion(size_t *major, size_t *minor, size_t *patch) {
  StandIn &lib = standIn();
  std::lock_guard lock(lib.mutex);
  tesmarStatus_t status = kSuccess;
  if (!lib.injected(__func__, status)) {
    if (major == nullptr || minor == nullptr || patch == nullptr) {
      status = kBadParam;
    } else {
      *major = 1;
      *minor = 0;
      *patch = 0;
    }
  }
  lib.log("%s -> %d", __func__, status);
  return status;
}

tesmarStatus_t tesmarCreateTensorDescriptor(tesmarTensorDescriptor_t *desc) {
  return createDescriptor(__func__, desc);
}

tesmarStatus_t tesmarCreateConvolutionDescriptor(tesmarConvolutionDescriptor_t *desc) {
  return createDescriptor(__func__, desc);
}

// The data type is stored without checking, while every dimension must be at least 1. The log line
// records the arguments even when the call fails.
tesmarStatus_t tesmarSet4dTensorDescriptor(tesmarTensorDescriptor_t desc, tesmarDataType_t dataType, int32_t n,
                                           int32_t c, int32_t h, int32_t w) {
  StandIn &lib = standIn();
  std::lock_guard lock(lib.mutex);
  tesmarStatus_t status = kSuccess;
  if (!lib.injected(__func__, status)) {
    if (!lib.registry(desc).holds(desc) || n <= 0 || c <= 0 || h <= 0 || w <= 0) {
      status = kBadParam;
    } else {
      desc->set = true;
      desc->dataType = dataType;
      desc->dims[0] = n;
      desc->dims[1] = c;
      desc->dims[2] = h;
      desc->dims[3] = w;
    }
  }
  lib.log("%s %s %d %d %d %d %d -> %d", __func__, name(lib, desc).c_str(), dataType, n, c, h, w, status);
  return status;
}

// The mode must be 0 or 1, padding may be 0, and the strides and dilations must be at least 1.
tesmarStatus_t tesmarInitConvolutionDescriptor(tesmarConvolutionDescriptor_t desc, tesmarConvolutionMode_t mode,
                                               int32_t padH, int32_t padW, int32_t strideH, int32_t strideW,
                                               int32_t dilationH, int32_t dilationW) {
  StandIn &lib = standIn();
  std::lock_guard lock(lib.mutex);
  tesmarStatus_t status = kSuccess;
  if (!lib.injected(__func__, status)) {
    if (!lib.registry(desc).holds(desc) || (mode != 0 && mode != 1) || padH < 0 || padW < 0 || strideH <= 0 || strideW <= 0 ||
        dilationH <= 0 || dilationW <= 0) {
      status = kBadParam;
    } else {
      desc->set = true;
      desc->mode = mode;
      const int32_t params[6] = {padH, padW, strideH, strideW, dilationH, dilationW};
      std::memcpy(desc->params, params, sizeof params);
    }
  }
  lib.log("%s %s %d %d %d %d %d %d %d -> %d", __func__, name(lib, desc).c_str(), mode, padH, padW, strideH,
          strideW, dilationH, dilationW, status);
  return status;
}

// No convolution is ever computed: a null handle gives kNotInitialized (1) and any other handle
// gives kNotSupported (4). Only alpha and beta are read, to log them.
tesmarStatus_t tesmarConvolutionForward(tesmarHandle_t handle, const void *alpha, tesmarTensorDescriptor_t xDesc,
                                        const void *x, tesmarTensorDescriptor_t wDesc, const void *w,
                                        tesmarConvolutionDescriptor_t convDesc, tesmarConvolutionFwdAlgo_t algo,
                                        const void *beta, tesmarTensorDescriptor_t yDesc, void *y, void *workspace,
                                        size_t workspaceSize) {
  StandIn &lib = standIn();
  std::lock_guard lock(lib.mutex);
  tesmarStatus_t status = kSuccess;
  if (!lib.injected(__func__, status)) {
    // No function of this interface makes a library handle, so there is never one to run on.
    status = handle == nullptr ? kNotInitialized : kNotSupported;
  }
  // The status is kept even when injected, so a later tesmarGetLastForwardedError reports the
  // injected value.
  lib.lastForwarded = status;
  lib.log("%s %s %s %s %s %s %s %s %d %s %s %s %s %zu -> %d", __func__, pointer(handle), scalar(alpha).c_str(),
          name(lib, xDesc).c_str(), pointer(x), name(lib, wDesc).c_str(), pointer(w), name(lib, convDesc).c_str(),
          algo, scalar(beta).c_str(), name(lib, yDesc).c_str(), pointer(y), pointer(workspace), workspaceSize,
          status);
  return status;
}

// This call is not counted and cannot be injected; each call is still logged with the status it
// was given.
const char *tesmarGetErrorString(tesmarStatus_t status) {
  StandIn &lib = standIn();
  std::lock_guard lock(lib.mutex);
  lib.log("%s %d", __func__, status);
  switch (status) {
    case kSuccess: return "success";
    case kNotInitialized: return "library not initialized";
    case kAllocFailed: return "out of memory";
    case kBadParam: return "bad parameter";
    case kNotSupported: return "not supported";
    default: return "unknown status";
  }
}

#ifndef TESMAR_STANDIN_WITHOUT_LAST_FORWARDED
// With the no-write control set, the caller's variable keeps whatever it held before. An injected
// status also writes nothing.
tesmarStatus_t tesmarGetLastForwardedError(tesmarStatus_t *error) {
  StandIn &lib = standIn();
  std::lock_guard lock(lib.mutex);
  tesmarStatus_t status = kSuccess;
  if (!lib.injected(__func__, status)) {
    if (error == nullptr)
      status = kBadParam;
    else if (!lib.lastForwardedWithoutWrite())
      *error = lib.lastForwarded;
  }
  lib.log("%s %s -> %d", __func__, pointer(error), status);
  return status;
}
#endif

tesmarStatus_t tesmarDestroyTensorDescriptor(tesmarTensorDescriptor_t desc) {
  return destroyDescriptor(__func__, desc);
}

tesmarStatus_t tesmarDestroyConvolutionDescriptor(tesmarConvolutionDescriptor_t desc) {
  return destroyDescriptor(__func__, desc);
}

}  // extern "C"
