// Texts of the window's controls as the window system can hold them. The
// dialog's texts are byte strings, meant as UTF-8 but not checked: a device
// address read from a device's conf.xml keeps bytes that do not decode. The
// window system takes valid UTF-8 only (and stops a text at a zero byte), so
// the backend shows each such byte as one character of its own and turns it
// back into the byte when it reads the text: what the program sets is what
// it reads back, and an operator's edit keeps the bytes it did not touch.
#pragma once

#include <string>
#include <string_view>

// The first of 256 private-use characters (plane 16) that stand for the
// bytes 0x00 to 0xFF. Nothing this program shows uses that plane.
inline constexpr char32_t kByteCharBase = 0x100000;

// Valid UTF-8 without zero bytes for any byte string. Valid sequences stay as
// they are, except a zero byte and the encodings of the byte characters
// themselves; those, and every byte that does not start a valid sequence
// (overlong forms, surrogates and values above U+10FFFF included), become
// byte characters one byte at a time.
std::string DisplayText(std::string_view bytes);

// The inverse of DisplayText: byte characters become their bytes, everything
// else is kept. BytesOfDisplayText(DisplayText(b)) == b for every b.
std::string BytesOfDisplayText(std::string_view text);
