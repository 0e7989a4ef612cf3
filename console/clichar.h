// The operator's console on UART0: line editing and echo, the prompt, and
// the one output buffer into which every command formats its reply.
//
// Task context only. The output buffer belongs to whoever formatted into it
// last, until they have sent it.
#pragma once

// Binds EVT_CLI_CHAR, prints the first prompt, registers "echo". Returns 0.
int clicharInit(void);

// The shared 256-byte reply buffer; its length goes to *pBufLen when given.
char* clicharGetOutputBuffer(int* pBufLen);

// Sends pBuffer up to its NUL or bufLen characters, whichever comes first;
// a null pBuffer sends the output buffer (up to 256). Waits for the
// transmitter as long as it takes.
void clicharSendOutputBuffer(const char* pBuffer, int bufLen);

// Sends a NUL-terminated string, at most 255 characters of it.
void clicharPuts(const char* pStr);

// Formats one reply into the output buffer, as snprintf into it would (cut
// at the buffer's end), and sends it.
void clicharReply(const char* pFormat, ...) __attribute__((format(printf, 1, 2)));

// Runs the console's event handler now: takes every waiting character.
void clicharEventTrigger(void);

// Sends the prompt again unless it was the last thing sent: after the
// start-up messages, for one.
void clicharPromptAgain(void);

// The "echo" command: echo {0|n|N...} turns echo off, {1|y|Y...} on.
int echoHandler(int argc, char** argv, int flags);
