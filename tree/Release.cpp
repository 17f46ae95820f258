/*
 * Frees a statement tree from the bottom up, recursing through nested conditional blocks and
 * deleting each node after what it points to.
 */
#include "Release.hpp"

namespace WEXL {

namespace {

void releaseAll(std::vector<Statement*>& statements) {
    for (Statement* statement : statements) release(statement);
    statements.clear();
}

}  // namespace

void release(Conditional* item) { delete item; }

// Blocks nest no deeper than the parser allows, so the recursion is bounded.
void release(Statement* statement) {
    if (!statement) return;
    // Only this kind points to further nodes, which its destructor would leave behind.
    if (statement->getType() == Statement::ConditionalType) {
        ConditionalStatement* conditional = static_cast<ConditionalStatement*>(statement);
        for (Conditional* item : conditional->conditions) release(item);
        conditional->conditions.clear();
        releaseAll(conditional->block);
    }
    delete statement;
}

void release(File* file) {
    if (!file) return;
    // A statement may sit in just one of these vectors, or it would be deleted twice.
    releaseAll(file->general);
    releaseAll(file->installer);
    releaseAll(file->run);
    delete file;
}

}  // namespace WEXL
