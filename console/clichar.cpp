#include "console/clichar.h"

#include <cstdarg>
#include <cstdio>

#include "board/seam.h"
#include "services/cli.h"
#include "services/config.h"
#include "services/defs.h"
#include "services/eventq.h"
#include "services/timer0.h"
#include "services/uart0.h"

namespace {

constexpr int kBufLen = 256;
constexpr int kLastIndex = kBufLen - 1;
constexpr char prompt[6] = "\r\n-> ";

constexpr char kCtrlC = 0x03;
constexpr char kBel = 0x07;
constexpr char kBackspace = 0x08;
constexpr char kLf = 0x0A;
constexpr char kCr = 0x0D;

char inputBuf[kBufLen] = {};
int currentBufIndex = 0;
char outputBuf[kBufLen] = {};
char* pCurrentBuffer = nullptr;
boolean echoChars = false;
// Characters were refused since the line began (it was full): the line at
// CR is not what was typed.
bool lineCut = false;
// The prompt is the last thing sent.
bool promptLast = false;
// Characters went missing inside the line being typed: it is not run, as
// what is left of it could be another command.
bool lineBroken = false;
// Characters lost on the line (the driver's running count) reported so far.
unsigned lostShown = 0;
// How long the line must stay quiet before the console takes a loss as the
// end of the input, in timer0Delay units.
constexpr unsigned kQuietUnits = 20000 / config::kTimer0UnitUs;  // 20 ms

char* getBuffer() {
    currentBufIndex = 0;
    return inputBuf;
}

// There is only the one line buffer: nothing to give back.
void returnBuffer(char* pBuffer) { (void)pBuffer; }

// Each character is retried until the transmitter takes it.
void outputString(const char* pStr, int maxLen) {
    promptLast = false;
    for (int i = 0; i < maxLen && pStr[i] != '\0'; ++i)
        while (uart0TxOne(pStr[i]) != 0) cpu::spin();
}

void putPrompt() {
    clicharSendOutputBuffer(prompt, sizeof prompt);
    promptLast = true;
}

// The echo is best effort: a character the transmitter refuses is lost.
void echo(char ch) {
    if (echoChars) (void)uart0TxOne(ch);
}

// One received byte; 0 when it finished the line, -1 otherwise.
int accumulateCmd(char ch) {
    switch (ch) {
    case '\0':
        return -1;
    case kCtrlC:
        echo('^');
        echo('C');
        currentBufIndex = 0;
        lineCut = false;
        lineBroken = false;
        putPrompt();
        return -1;
    case kBackspace:
        if (currentBufIndex == 0) {
            echo(kBel);
        } else {
            echo(kBackspace);
            echo(' ');
            echo(kBackspace);
            --currentBufIndex;
            lineCut = false;  // the line is again what the terminal shows
        }
        return -1;
    case kLf:
    case kCr:
        pCurrentBuffer[currentBufIndex] = '\0';
        echo(kCr);
        echo(kLf);
        if (!lineCut) return 0;
        // Run cut, it would do something else than what was typed.
        lineCut = false;
        lineBroken = false;
        currentBufIndex = 0;
        clicharPuts("! line over 255 characters: dropped\r\n");
        putPrompt();
        return -1;
    default:
        // The last byte is kept for the NUL: a full line refuses more
        // rather than wrapping over what was typed.
        if (currentBufIndex >= kLastIndex) {
            echo(kBel);
            lineCut = true;
            return -1;
        }
        echo(ch);
        pCurrentBuffer[currentBufIndex++] = ch;
        return -1;
    }
}

// Says how many characters were lost since the last report, if any.
void reportLost() {
    const unsigned lost = uart0RxLost() - lostShown;
    if (lost == 0) return;
    lostShown += lost;
    clicharReply("! %u character%s lost on the console\r\n", lost, lost == 1 ? "" : "s");
}

// The input ran dry inside a broken line. Unless more comes before the
// line has been quiet for a while (a paste brings a character every
// character time, a break lasts a few milliseconds), its end was lost too.
bool lineEndLost() {
    for (unsigned waited = 0; waited < kQuietUnits; ++waited) {
        if (uart0RxReady()) return false;
        timer0Delay(1);
    }
    return !uart0RxReady();
}

void handleEvent(void) {
    char ch = 0;
    for (;;) {
        const int got = uart0RxOne(&ch);
        if (got == -1) {
            if (!lineBroken) return;
            if (!lineEndLost()) continue;
            ch = kCr;  // the console ends the line itself
        } else if (got == kUart0Lost) {
            lineBroken = true;
            continue;
        }
        if (accumulateCmd(ch) != 0) continue;
        if (!lineBroken) (void)cliDoCommand(pCurrentBuffer, kBufLen);
        lineBroken = false;
        // After the reply in progress, once the input has caught up.
        if (!uart0RxReady()) reportLost();
        returnBuffer(pCurrentBuffer);
        pCurrentBuffer = getBuffer();
        putPrompt();
    }
}

}  // namespace

int clicharInit(void) {
    echoChars = true;
    pCurrentBuffer = getBuffer();
    for (char& c : inputBuf) c = '\0';
    eventqRegisterHandler(EVT_CLI_CHAR, handleEvent);
    putPrompt();
    cliRegisterCommand("echo", echoHandler, "echo [{0 | n(o) | N(o)} {1 | y(es) | Y(es)}]");
    return 0;
}

char* clicharGetOutputBuffer(int* pBufLen) {
    if (pBufLen != nullptr) *pBufLen = kBufLen;
    return outputBuf;
}

void clicharSendOutputBuffer(const char* pBuffer, int bufLen) {
    if (pBuffer == nullptr) {
        pBuffer = outputBuf;
        bufLen = kBufLen;
    }
    if (bufLen <= 0) return;
    outputString(pBuffer, bufLen);
}

void clicharPuts(const char* pStr) {
    if (pStr == nullptr) return;
    outputString(pStr, kLastIndex);
}

void clicharReply(const char* pFormat, ...) {
    va_list args;
    va_start(args, pFormat);
    std::vsnprintf(outputBuf, sizeof outputBuf, pFormat, args);
    va_end(args);
    outputString(outputBuf, kBufLen);
}

void clicharEventTrigger(void) { handleEvent(); }

void clicharPromptAgain(void) {
    if (!promptLast) putPrompt();
}

int echoHandler(int argc, char** argv, int flags) {
    (void)flags;
    if (argc != 2) return -1;
    switch (argv[1][0]) {
    case '0':
    case 'n':
    case 'N':
        echoChars = false;
        break;
    case '1':
    case 'y':
    case 'Y':
        echoChars = true;
        break;
    default:
        return -1;
    }
    clicharReply("%s: echo is %s\r\n", argv[0], echoChars ? "on" : "off");
    return 0;
}
