// Releasing trees. The tree classes delete nothing they point to, so whoever holds
// a node holds the whole subtree below it; these are the only places that free one.
#ifndef WEXL_TREE_RELEASE_HPP
#define WEXL_TREE_RELEASE_HPP

#include <memory>
#include <vector>

#include "Statement.hpp"

namespace WEXL {

void release(File* file);
void release(Statement* statement);
void release(Conditional* item);

struct Releaser {
    template <class Node> void operator()(Node* node) const { release(node); }
};

// Sole owner of a node and everything below it.
template <class Node> using Owned = std::unique_ptr<Node, Releaser>;

// Appends a node the caller owns; the vector's owner owns it afterwards, and if the
// vector cannot grow the node is released rather than lost.
template <class Node> void append(std::vector<Node*>& nodes, Node* node) {
    Owned<Node> guard(node);
    nodes.push_back(node);
    guard.release();
}

// Releases whatever a vector still holds when it goes out of scope: the nodes a rule
// collected before an error, or nothing once they were handed on and the vector cleared.
template <class Node> class ReleaseLeft {
public:
    explicit ReleaseLeft(std::vector<Node*>& nodes) : nodes(nodes) {}
    ~ReleaseLeft() {
        for (Node* node : nodes) release(node);
    }
    ReleaseLeft(const ReleaseLeft&) = delete;
    ReleaseLeft& operator=(const ReleaseLeft&) = delete;

private:
    std::vector<Node*>& nodes;
};

}  // namespace WEXL

#endif
