// SPDX-License-Identifier: MIT
// Messages that are always valid UTF-8: what a path or a name holds that is
// not UTF-8 is shown as \xHH, and a message cut to fit a buffer is cut
// between characters, so that every host can write it into a document.
#ifndef QUELT_CORE_TEXT_H
#define QUELT_CORE_TEXT_H

#include <cstddef>
#include <string>

// The text with each byte that is not part of a valid UTF-8 sequence
// written as \xHH.
std::string shown(const std::string &text);

// The length of the longest prefix of text[0, n) that ends between
// characters (text being valid UTF-8).
size_t utf8_cut(const char *text, size_t n);

// Copies text into buf[size], cut between characters; NUL-terminated when
// size > 0.
void copy_message(const std::string &text, char *buf, size_t size);

// A number as the shortest text that reads back as the same double.
std::string number_text(double v);
// The same for a float, read back as a float.
std::string float_text(float v);

#endif
