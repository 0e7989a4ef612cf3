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
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return -1;
    }
    if (pid == 0) {
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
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
