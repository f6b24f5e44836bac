// What a command body gives back to the page: a JSON value (the page's call succeeds with it)
// or a failure text (the page's call fails with it). The dispatcher sends either as it is.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <variant>

namespace quelto {

class CommandAnswer {
public:
    static CommandAnswer value(nlohmann::ordered_json json) { return CommandAnswer(std::move(json)); }
    static CommandAnswer null() { return CommandAnswer(nlohmann::ordered_json(nullptr)); }
    static CommandAnswer failure(std::string text) { return CommandAnswer(std::move(text)); }

    bool ok() const { return std::holds_alternative<nlohmann::ordered_json>(m_answer); }
    // Only when ok().
    const nlohmann::ordered_json& json() const { return std::get<nlohmann::ordered_json>(m_answer); }
    // Only when !ok().
    const std::string& failure_text() const { return std::get<std::string>(m_answer); }

private:
    explicit CommandAnswer(nlohmann::ordered_json json) : m_answer(std::move(json)) {}
    explicit CommandAnswer(std::string text) : m_answer(std::move(text)) {}
    std::variant<nlohmann::ordered_json, std::string> m_answer;
};

} // namespace quelto
