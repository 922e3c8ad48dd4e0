#pragma once
// Measures the stack an operation needs, and holds it to the figure documented for the build that
// runs it. Test-only: the holding half reports through googletest.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace corvex_test {

// Runs f on a thread whose stack is `size` bytes above a guard page and returns how many bytes of
// that stack were written: the stack is painted first and read back from its far end.
class StackProbe {
public:
    explicit StackProbe(std::size_t size) : size_(size), page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
        base_ = mmap(nullptr, size_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base_ == MAP_FAILED) throw std::runtime_error("no memory for the probe's stack");
        mprotect(base_, page_, PROT_NONE);  // an overflow faults instead of writing elsewhere
    }
    StackProbe(const StackProbe&) = delete;
    StackProbe& operator=(const StackProbe&) = delete;
    ~StackProbe() { munmap(base_, size_ + page_); }

    std::size_t used(const std::function<void()>& f) {
        unsigned char* stack = static_cast<unsigned char*>(base_) + page_;
        std::memset(stack, kPaint, size_);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstack(&attr, stack, size_);
        pthread_t thread;
        const int created = pthread_create(&thread, &attr, &run, const_cast<std::function<void()>*>(&f));
        pthread_attr_destroy(&attr);
        if (created != 0) throw std::runtime_error("no probe thread");
        pthread_join(thread, nullptr);
        return size_ - untouched(stack, size_);
    }

private:
    static constexpr unsigned char kPaint = 0xA5;

    static void* run(void* f) {
        (*static_cast<std::function<void()>*>(f))();
        return nullptr;
    }

    // Reads memory that the thread's frames may have left marked as their own.
    __attribute__((no_sanitize("address"))) static std::size_t untouched(const unsigned char* stack, std::size_t size) {
        std::size_t n = 0;
        while (n < size && stack[n] == kPaint) ++n;
        return n;
    }
    std::size_t size_;
    std::size_t page_;
    void* base_;
};

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVEX_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(CORVEX_TEST_ADDRESS_SANITIZER)
#define CORVEX_TEST_ADDRESS_SANITIZER 1
#endif

// The two builds whose stack figures are documented: Release with g++ (optimised, no sanitizer)
// and the unoptimised clang build with AddressSanitizer. Any other build only records its figures.
enum class StackBuild { kRelease, kSanitizer, kOther };

constexpr StackBuild stackBuild() noexcept {
#if defined(CORVEX_TEST_ADDRESS_SANITIZER)
#if defined(__clang__) && !defined(__OPTIMIZE__)
    return StackBuild::kSanitizer;
#else
    return StackBuild::kOther;
#endif
#elif defined(__GNUC__) && !defined(__clang__) && defined(__OPTIMIZE__) && defined(NDEBUG)
    return StackBuild::kRelease;
#else
    return StackBuild::kOther;
#endif
}

// An entry point's documented stack, in KiB, for each documented build.
struct StackFigures {
    std::size_t releaseKiB;
    std::size_t sanitizerKiB;
};

// Runs an entry point on every shape and holds the deepest to its figure for this build: each run
// gets a stack of that figure, what the thread itself takes, and a small margin above a guard page,
// so that a run far over faults and one a little over fails the check. In another build the runs
// get a large stack and the figures are recorded only.
class StackBudget {
public:
    StackBudget(std::string entry, StackFigures figures)
        : entry_(std::move(entry)), bound_(boundOf(figures)), probe_(probeSize(bound_)) {}

    // Runs f and returns the bytes it used beyond the thread's own; recorded per shape.
    std::size_t run(const std::string& shape, const std::function<void()>& f) {
        const std::size_t used = probe_.used(f) - threadOwn();
        ::testing::Test::RecordProperty(entry_ + " " + shape, static_cast<int>(used));
        if (used > deepest_) {
            deepest_ = used;
            deepestShape_ = shape;
        }
        return used;
    }

    // Whether the deepest run kept to the figure; in a build without one, always, with a note.
    ::testing::AssertionResult fits() const {
        ::testing::Test::RecordProperty(entry_ + " deepest", static_cast<int>(deepest_));
        const std::string deepest = entry_ + " needs " + std::to_string(deepest_) + " bytes for " + deepestShape_;
        if (bound_ == 0) {
            std::printf("%s (recorded only: no figure is documented for this build)\n", deepest.c_str());
            return ::testing::AssertionSuccess();
        }
        if (deepest_ > bound_) {
            return ::testing::AssertionFailure() << deepest << ", over its documented " << bound_ / 1024 << " KiB";
        }
        return ::testing::AssertionSuccess();
    }

private:
    static constexpr std::size_t kMargin = 32 * 1024;
    static constexpr std::size_t kUnbounded = 8 * 1024 * 1024;

    static std::size_t boundOf(StackFigures figures) noexcept {
        switch (stackBuild()) {
        case StackBuild::kRelease: return figures.releaseKiB * 1024;
        case StackBuild::kSanitizer: return figures.sanitizerKiB * 1024;
        case StackBuild::kOther: break;
        }
        return 0;
    }

    // What a thread takes before it runs anything: its start-up frames and, on a stack it is
    // given, its thread-local storage.
    static std::size_t threadOwn() {
        static const std::size_t own = StackProbe(1024 * 1024).used([] {});
        return own;
    }

    static std::size_t probeSize(std::size_t bound) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t size = bound == 0 ? kUnbounded : bound + threadOwn() + kMargin;
        return (size + page - 1) / page * page;
    }

    std::string entry_;
    std::size_t bound_;
    StackProbe probe_;
    std::size_t deepest_ = 0;
    std::string deepestShape_;
};

}  // namespace corvex_test
