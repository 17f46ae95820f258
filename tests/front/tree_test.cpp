// The statement tree's own guarantees, which the parser's results cannot show.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "Statement.hpp"

namespace {

using WEXL::Conditional;
using WEXL::ConditionalStatement;
using WEXL::GameNoteStatement;
using WEXL::Statement;

// A node points to nodes it does not own, so a copy would free them a second time.
template <class Node> constexpr bool copyable() {
    return std::is_copy_constructible<Node>::value || std::is_copy_assignable<Node>::value;
}
static_assert(!copyable<Statement>(), "Statement must not be copied");
static_assert(!copyable<GameNoteStatement>(), "GameNoteStatement must not be copied");
static_assert(!copyable<WEXL::DefineStatement>(), "DefineStatement must not be copied");
static_assert(!copyable<WEXL::ShortcutStatement>(), "ShortcutStatement must not be copied");
static_assert(!copyable<ConditionalStatement>(), "ConditionalStatement must not be copied");
static_assert(!copyable<Conditional>(), "Conditional must not be copied");
static_assert(!copyable<WEXL::File>(), "File must not be copied");

// The type codes keep their numbers.
static_assert(Statement::GameNoteType == 0 && Statement::DefineType == 1 && Statement::ShortcutType == 2 &&
                  Statement::ConditionalType == 3,
              "statement type codes");

// The leading string is the first argument but the field declared last.
TEST(Tree, DefinitionTakesFirstNameValue) {
    const WEXL::DefineStatement definition("lead", "key", "value");
    EXPECT_EQ(definition.first, "lead");
    EXPECT_EQ(definition.name, "key");
    EXPECT_EQ(definition.value, "value");
    EXPECT_EQ(definition.getType(), Statement::DefineType);
}

TEST(Tree, ConditionalStatementKeepsCopiesOfTheVectorsItWasGiven) {
    Conditional item(Conditional::True);
    GameNoteStatement note("inside");
    std::unique_ptr<ConditionalStatement> statement;
    {
        std::vector<Conditional*> conditions{&item};
        std::vector<Statement*> block{&note};
        statement.reset(new ConditionalStatement(conditions, block));
        conditions.push_back(&item);  // the caller's vectors change...
        block.clear();
    }                                 // ...and go
    EXPECT_EQ(statement->conditions, std::vector<Conditional*>{&item});
    EXPECT_EQ(statement->block, std::vector<Statement*>{&note});
    EXPECT_EQ(statement->getType(), Statement::ConditionalType);
}

TEST(Tree, GetNoteGivesACopyAndGetSubblockTheBlockItself) {
    GameNoteStatement note("original");
    note.getNote().append(" changed");
    EXPECT_EQ(note.note, "original");

    GameNoteStatement inner("inner");
    ConditionalStatement statement({}, {});
    statement.getSubblock().push_back(&inner);
    EXPECT_EQ(statement.block, std::vector<Statement*>{&inner});
}

// The nodes below a statement belong to whoever releases the tree, not to the
// statement's destructor: they must still be alive, and freed exactly once, here.
TEST(Tree, DestroyingAConditionalStatementFreesNoNode) {
    Conditional* item = new Conditional("left", "=", "right");
    GameNoteStatement* inner = new GameNoteStatement("inner");
    Statement* statement = new ConditionalStatement({item}, {inner});
    delete statement;

    EXPECT_EQ(item->code, Conditional::Comparison);
    EXPECT_EQ(item->operands[0], "left");
    EXPECT_EQ(item->op, "=");
    EXPECT_EQ(item->operands[1], "right");
    EXPECT_EQ(inner->getNote(), "inner");
    delete item;
    delete inner;
}

}  // namespace
