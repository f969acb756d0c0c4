// hostio: the few conversations the interpreter has with the host outside
// the session: start-up messages, the Yes/No question about a smaller
// workspace, and whether a stream is a terminal.
#pragma once
#include <string>
#include <string_view>

// Writes a message to standard error as whole lines ("\r\n" becomes "\n"; a
// final newline is added when missing). This is where message boxes go.
void hostio_message(std::string_view text);

// Puts a Yes/No question. When standard input is a terminal the question is
// asked on /dev/tty and answered there (y or yes, either case, is Yes; end of
// input or anything else is No). Without a terminal the question is written
// to standard error followed by the answer "Yes", and Yes is returned.
bool hostio_ask_yes_no(std::string_view question);

bool hostio_is_terminal(int fd);

// Directory holding the running executable, without a final "/"; "" when the
// host cannot say.
std::string hostio_install_dir();

// Waits the given number of seconds (the -sleep flag, to attach a debugger).
void hostio_sleep(unsigned seconds);
