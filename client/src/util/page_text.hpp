// Texts the backend makes for the page, in the form in which the page shows them in
// its own language (PageText, util/result.hpp).
//
// The Chinese words are the system's own: the log, the diagnostics and the Chinese
// page show them as they stand. The key names the entry of the page's text table
// that says the same in English, with the same {name} placeholders; the page fills
// them from the arguments, translating an argument that is itself a text. Keys are
// literals at their call, "be." and the area first, so that a test can match every
// one against the page's table. Pure functions; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velto {

// The text of `key` made from its Chinese form `zh`: each {name} is replaced by
// args[name]: a string as it stands, a number in its shortest decimal form, a
// nested text (page_text_json) by its words, an error's parts (error_parts) by its
// full text. A name args lacks stays as it is.
PageText page_text(std::string key, std::string_view zh,
                   const nlohmann::ordered_json& args = nlohmann::ordered_json::object());

// {"text": words, "key": key, "args": {...}}; just {"text": words} for a text without
// a key. This is what a record for the page holds beside the field with the words
// (the field's name followed by "_i18n"), and what an argument holds that is a text.
nlohmann::ordered_json page_text_json(const PageText& text);

// An error's message (after "CODE|" when it has a code) and each of its causes, as
// page_text_json, in a JSON array: the argument of a text that quotes the error
// (its words are those of page_text()).
nlohmann::ordered_json error_parts(const Error& e);

// The parts of an error's page text for the page's language: its message (without
// the code) and then each cause, as page_text_json; null when no part has a key, so
// the page has nothing to translate. `mask` is applied to every string inside.
nlohmann::ordered_json error_i18n(const Error& e, std::string (*mask)(std::string_view));

}  // namespace velto
