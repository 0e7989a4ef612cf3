#include "harness.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace test {

int inFreshProcess(const std::function<void()>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    // The child inherits the failures the test has had so far: count only
    // its own.
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int partsBefore = result->total_part_count();
    pid_t pid = fork();
    if (pid == 0) {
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
    if (beforeBoot) beforeBoot(*board_);
    board_->boot(sim::firmwareReset);
    EXPECT_TRUE(board_->runUntilIdle()) << "firmware did not settle after boot";
    bootOutput_ = output();
}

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
