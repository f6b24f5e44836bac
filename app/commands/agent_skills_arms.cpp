#include "commands/agent_skills_arms.h"

#include "agent_skills/agent_skills.h"
#include "commands/command_args.h"
#include "commands/dispatcher.h"
#include "shell/application.h"

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace quelto {
namespace {

using agent_skills::CodingAgent;

void answer(const shell::Call& call, const agent_skills::Result<agent_skills::AgentSkillStatus>& status) {
    if (status) call.resolve(agent_skills::to_json(*status));
    else call.reject(status.error());
}

// The argument decoding has already named the agent one of the four.
Arg<CodingAgent> take_agent(const shell::Call& call) {
    auto name = Args(call).agent("agent");
    if (!name.ok()) return {std::nullopt, name.failure};
    return {agent_skills::agent_named(*name), {}};
}

// Each entry of `files` as a SkillFile: two required string fields.
Arg<std::vector<agent_skills::SkillFile>> take_files(const shell::Call& call) {
    auto list = Args(call).record_list("files");
    if (!list.ok()) return {std::nullopt, list.failure};
    auto invalid = [&](const std::string& reason) { return fill(text_invalid_args, {"files", call.command(), reason}); };
    std::vector<agent_skills::SkillFile> files;
    for (const auto& item : *list) {
        agent_skills::SkillFile file;
        for (auto [field, into] : {std::pair{"path", &file.path}, std::pair{"content", &file.content}}) {
            auto it = item.find(field);
            if (it == item.end()) return {std::nullopt, invalid("missing field `" + std::string(field) + "`")};
            if (!it->is_string()) return {std::nullopt, invalid(type_mismatch(*it, "a string"))};
            *into = it->get<std::string>();
        }
        files.push_back(std::move(file));
    }
    return {std::move(files), {}};
}

// The commands' file work runs on the shell's blocking pool, one command after another in the
// order the page sent them: a coding agent's configuration can be many megabytes, and the main
// thread must not wait on it. The queue is drained by one pool task at a time.
struct Lane {
    std::mutex mutex;
    std::deque<std::pair<shell::Call, std::function<void()>>> jobs;
    bool draining = false;
};

Lane& lane() {
    static auto* l = new Lane; // lives to the end: the pool may still drain it while the process exits
    return *l;
}

void drain() {
    for (;;) {
        std::optional<std::pair<shell::Call, std::function<void()>>> job;
        {
            std::lock_guard lock(lane().mutex);
            if (lane().jobs.empty()) {
                lane().draining = false;
                return;
            }
            job.emplace(std::move(lane().jobs.front()));
            lane().jobs.pop_front();
        }
        run_answering_failures(job->first, job->second);
    }
}

void in_turn(const shell::Call& call, std::function<void()> body) {
    bool start = false;
    {
        std::lock_guard lock(lane().mutex);
        lane().jobs.emplace_back(call, std::move(body));
        start = !std::exchange(lane().draining, true);
    }
    if (!start) return;
    if (call.app().valid() && call.app().tasks().spawn_blocking_detached(drain)) return;
    // No pool takes work any more: what is queued is refused.
    std::deque<std::pair<shell::Call, std::function<void()>>> refused;
    {
        std::lock_guard lock(lane().mutex);
        refused.swap(lane().jobs);
        lane().draining = false;
    }
    for (auto& [queued, ignored] : refused) queued.reject("the application is shutting down");
}

} // namespace

void agent_skills_list_arm(const Dispatcher&, const shell::Call& call) {
    in_turn(call, [call] {
        auto list = agent_skills::agent_skills_list();
        if (!list) return call.reject(list.error());
        shell::Json out = shell::Json::array();
        for (const auto& status : *list) out.push_back(agent_skills::to_json(status));
        call.resolve(out);
    });
}

void agent_skills_install_arm(const Dispatcher&, const shell::Call& call) {
    auto agent = take_agent(call);
    if (!agent.ok()) return call.reject(agent.failure);
    Args args(call);
    auto url = args.text("mcpUrl");
    if (!url.ok()) return call.reject(url.failure);
    auto key = args.text("apiKey");
    if (!key.ok()) return call.reject(key.failure);
    auto files = take_files(call);
    if (!files.ok()) return call.reject(files.failure);
    in_turn(call, [call, agent = *agent, url = *url, key = *key, files = *files] {
        answer(call, agent_skills::install_agent_skill(agent, url, key, files));
    });
}

void agent_skills_remove_arm(const Dispatcher&, const shell::Call& call) {
    auto agent = take_agent(call);
    if (!agent.ok()) return call.reject(agent.failure);
    in_turn(call, [call, agent = *agent] { answer(call, agent_skills::remove_agent_skill(agent)); });
}

} // namespace quelto
