#include "harness.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/emu/arm7.h"

#ifdef VELMOR_COVERAGE
extern "C" void __gcov_reset(void);
#endif

namespace test {

Target target() {
    static const Target t = [] {
        const char* v = std::getenv("VELMOR_TARGET");
        if (!v || !*v || std::strcmp(v, "host") == 0) return Target::Host;
        if (std::strcmp(v, "image") == 0 || std::strcmp(v, "image-exact") == 0) return Target::Image;
        std::fprintf(stderr, "VELMOR_TARGET=%s: expected host, image or image-exact\n", v);
        std::exit(2);
    }();
    return t;
}

bool irqExact() {
    static const bool exact = [] {
        const char* v = std::getenv("VELMOR_TARGET");
        return v && std::strcmp(v, "image-exact") == 0;
    }();
    return exact;
}

std::string armBuildDir() {
    const char* dir = std::getenv("VELMOR_ARM_BUILD_DIR");
    return dir && *dir ? dir : VELMOR_ARM_BUILD_DIR;
}

std::string imagePath() { return armBuildDir() + "/firmware.elf"; }

namespace {

// Image runs of the current test (BootedBoard or velmor-sim), counted across
// its fresh processes.
unsigned* imageRuns() {
    static unsigned* const shared = static_cast<unsigned*>(
        mmap(nullptr, sizeof(unsigned), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    return shared;
}

void countImageRun() {
    if (onImage()) __atomic_add_fetch(imageRuns(), 1u, __ATOMIC_SEQ_CST);
}

// A test in the image run that never ran the image tested the host build
// again: it is host-only and does not belong in the list (tests/CMakeLists.txt).
class ImageRunCheck : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { *imageRuns() = 0; }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        const auto* result = info.result();
        if (!onImage() || result->Skipped() || result->Failed() || *imageRuns() != 0) return;
        std::fprintf(stderr, "%s.%s ran on the image target without running the image: "
                             "a host-only test\n", info.test_suite_name(), info.name());
        hostOnly_ = true;
    }
    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        if (hostOnly_) {
            std::fflush(stdout);
            std::_Exit(1);
        }
    }
    bool hostOnly_ = false;
};

}  // namespace

std::vector<std::string> simArgv() {
    countImageRun();
    std::vector<std::string> argv = {VELMOR_SIM_PATH, "--seed", kSimSeed};
    if (onImage()) argv.insert(argv.end(), {"--image", imagePath()});
    if (irqExact()) argv.push_back("--irq-exact");
    return argv;
}

std::string simCommand() {
    std::string cmd;
    for (const auto& a : simArgv()) cmd += (cmd.empty() ? "" : " ") + a;
    return cmd;
}

std::string simHostCommand() { return std::string(VELMOR_SIM_PATH) + " --seed " + kSimSeed; }

namespace {

// On the image target without an image there is nothing to test: the run
// ends at once with the reason and status 77, which ctest counts as a skip.
// So does a host build whose modules differ from the image's (the combined
// control-buffer module): its scenarios expect another console.
constexpr int kSkipStatus = 77;

class ImageTargetCheck : public ::testing::Environment {
public:
    void SetUp() override {
        if (!onImage()) return;
        const char* reason = nullptr;
        const std::string path = imagePath();
        if (!VELMOR_HOST_MATCHES_ARM)
            reason = "this host build's modules differ from the ARM image's";
        else if (access(path.c_str(), R_OK) != 0)
            reason = "the image is missing: build the ARM images first "
                     "(cmake --preset arm && cmake --build --preset arm)";
        if (!reason) return;
        std::fprintf(stderr, "VELMOR_TARGET=image, %s: %s; skipping\n", path.c_str(), reason);
        std::fflush(stdout);
        std::exit(kSkipStatus);
    }
};
[[maybe_unused]] ::testing::Environment* const imageTargetCheck =
    ::testing::AddGlobalTestEnvironment(new ImageTargetCheck);
[[maybe_unused]] const bool imageRunCheck = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ImageRunCheck);
    return true;
}();

}  // namespace

int inFreshProcess(const std::function<void()>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    // The child inherits the failures the test has had so far: count only
    // its own.
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int partsBefore = result->total_part_count();
    pid_t pid = fork();
    if (pid == 0) {
#ifdef VELMOR_COVERAGE
        // The parent writes what it ran before the fork itself.
        __gcov_reset();
#endif
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        bool failed = false;
        for (int i = partsBefore; i < result->total_part_count(); ++i)
            failed = failed || result->GetTestPartResult(i).failed();
        _exit(failed ? 1 : 0);
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
        ADD_FAILURE() << "test process died on signal " << WTERMSIG(status);
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

BootedBoard::BootedBoard(const sim::BoardOptions& options,
                         const std::function<void(sim::Board&)>& beforeBoot)
    : board_(std::make_unique<sim::Board>(options)) {
    if (onImage()) {
        arm_ = std::make_unique<sim::Arm7>(*board_);
        countImageRun();
    }
    if (beforeBoot) beforeBoot(*board_);
    if (arm_) {
        std::string error;
        if (!arm_->load(imagePath(), error)) {
            // Nothing to run: stop this test's process rather than run on.
            ADD_FAILURE() << error;
            std::fflush(stdout);
            _exit(1);
        }
        arm_->exactInterrupts(irqExact());
    } else {
        board_->boot(sim::firmwareReset);
    }
    EXPECT_TRUE(board_->runUntilIdle()) << "firmware did not settle after boot";
    bootOutput_ = output();
}

BootedBoard::~BootedBoard() = default;

std::string BootedBoard::type(const std::string& text) {
    board_->uart0().type(text);
    EXPECT_TRUE(board_->runUntilIdle()) << "firmware did not settle after input";
    return output();
}

std::string BootedBoard::command(const std::string& line) {
    std::string out = type(line + "\r");
    // Echo of the line and its CR LF, the reply, then the prompt.
    const std::string echo = line + "\r\n";
    if (out.compare(0, echo.size(), echo) == 0) out.erase(0, echo.size());
    if (out.size() >= 5 && out.compare(out.size() - 5, 5, kPrompt) == 0) out.erase(out.size() - 5);
    return out;
}

}  // namespace test
