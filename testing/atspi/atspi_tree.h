// A program's windows as the accessibility bus shows them: the labels and buttons of every
// window of one process, read afresh on each construction, and a wait for texts to appear.
// Uses the session bus of the test process; any test thread.
#pragma once

#include <atspi/atspi.h>
#include <sys/types.h>

#include <regex>
#include <string>
#include <vector>

namespace testkit {

struct AtspiNode {
    AtspiRole role;
    std::string name;
    AtspiAccessible* object; // owned by the tree
};

class AtspiTree {
public:
    // The labels and buttons of every window of process `pid` except the frame named
    // `skip_frame` (a main window whose page would only add noise).
    AtspiTree(pid_t pid, std::string skip_frame);
    ~AtspiTree();
    AtspiTree(const AtspiTree&) = delete;
    AtspiTree& operator=(const AtspiTree&) = delete;

    const AtspiNode* find(AtspiRole role, const std::string& name) const;
    const AtspiNode* find_matching(AtspiRole role, const std::regex& pattern) const;
    std::string dump() const;

private:
    void walk(AtspiAccessible* node, int depth);
    std::string m_skip_frame;
    std::vector<AtspiNode> m_nodes;
};

// Waits (30 s) until every expected label and button is on screen; gives nothing when they
// are, else the tree's last reading.
std::string wait_for_texts(pid_t pid, const std::string& skip_frame, const std::vector<std::string>& labels,
                           const std::vector<std::string>& buttons, const std::vector<std::regex>& label_patterns = {});

} // namespace testkit
