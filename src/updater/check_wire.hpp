#pragma once
// What the update check's helper process is given (the updater of one check) and what it answers
// (the outcome of `fetch_release`), written as a sequence of netstrings: length-prefixed and
// binary-safe, since an executable path need not be UTF-8, and cheap to bound when read.
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "updater/update_error.hpp"
#include "updater/updater.hpp"

namespace ivra {

using FetchOutcome = std::expected<std::variant<NoUpdate, AvailableUpdate>, UpdateError>;

std::string encode_updater(const Updater& updater);
// The error is a display text: the message was damaged or is of another version of the program.
std::expected<Updater, std::string> decode_updater(std::string_view message);

std::string encode_fetch_outcome(const FetchOutcome& outcome);
std::expected<FetchOutcome, std::string> decode_fetch_outcome(std::string_view message);

}  // namespace ivra
