#pragma once
// Taking a generation run's new text out of the program's output and cutting it where the
// model hands the turn back.

#include <optional>
#include <string_view>

namespace palaver::runner {

// The new text in `out`, a run's whole standard output, which holds one leading byte, the echo
// of the working file `prior` and then the new text. Programs do not always echo exactly: some
// drop the file's final line feed, some write no leading byte. So the echo is looked for in
// that order of likelihood (after the leading byte, whole or less its final line feed; then
// at the very start, whole or less its final line feed), and only when none is found is it
// counted: one byte and then as many bytes as `prior` has, whatever they are. Nothing when
// even that does not fit: the program did not echo the file.
std::optional<std::string_view> newTextAfterEcho(std::string_view out, std::string_view prior);

// `justNew` up to and including the first `reversePrompt` in it, or up to the end of one that
// begins in `prior` and ends in `justNew`; whole when neither is there or `reversePrompt` is
// empty.
std::string_view cutAtReversePrompt(std::string_view prior, std::string_view justNew,
                                    std::string_view reversePrompt);

// Whether `prior` followed by `justNew` ends with `reversePrompt`: the model has handed the
// turn back.
bool handsTurnBack(std::string_view prior, std::string_view justNew,
                   std::string_view reversePrompt);

}  // namespace palaver::runner
