// The parser: WEXL text in, statement tree or error out.
//
// Trees are compared as text. A statement list reads
//   note 'text'                      a game note
//   set@L 'name'='value'             a definition, L its line
//   shortcut 'a','b','c'             a shortcut
//   if@L items { statements }        an if statement, L its line
// joined by "; ", and condition items read [code] or [7,'left','op','right'].
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <pthread.h>

#include "FrontEnd.hpp"

namespace {

using wexltest::Failure;
using wexltest::parse;
using wexltest::parseFailure;

// A file whose general part is the given text, starting on line 2 at column 1.
std::string inGame(const std::string& general) {
    return "header { } game \"G\" {\n" + general + "\ninstaller { } run { } }\n";
}

// A count of zero or less gives an empty string; nested() leans on that when it asks for `ifs - 1`
// copies with a single if block.
std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// The text is not escaped, so a value holding a single quote would read ambiguously; keep such
// values out of the expected trees.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Renders a flat condition in list order, so order and numbers are both compared. As the condition
// cases fix them, 0 is false, 1 true, 2 and, 3 or, 4 not, 5 an opening and 6 a closing
// parenthesis, and 7 a comparison.
std::string items(const std::vector<WEXL::Conditional*>& conditions) {
    std::string out;
    for (const WEXL::Conditional* item : conditions) {
        if (!out.empty()) out += ",";
        out += "[" + std::to_string(item->code);
        // Operands and operator are printed for comparisons alone; for the other codes the number
        // is all that a test sees.
        if (item->code == WEXL::Conditional::Comparison)
            out += "," + quoted(item->operands[0]) + "," + quoted(item->op) + "," + quoted(item->operands[1]);
        out += "]";
    }
    return out;
}

// Declared ahead because the two overloads call each other: an if statement describes its block
// through this one, which describes its statements one by one.
std::string describe(const std::vector<WEXL::Statement*>& statements);

// Goes by the type code and checks that the object is of the class it names.
std::string describe(const WEXL::Statement* statement) {
    // Tested before getType() is called, so that a null entry in a list shows up as text in the
    // comparison instead of crashing the test.
    if (!statement) return "null";
    const int type = statement->getType();
    // The class picks the branch and the type code is checked inside it. On a mismatch the branch
    // returns nothing, the remaining branches are skipped, and control falls to the last line,
    // whose text matches no expected tree.
    if (auto note = dynamic_cast<const WEXL::GameNoteStatement*>(statement)) {
        if (type == WEXL::Statement::GameNoteType) return "note " + quoted(note->note);
    } else if (auto definition = dynamic_cast<const WEXL::DefineStatement*>(statement)) {
        // A definition whose `first` is not empty gets a third quoted text before the name. The
        // trees expected here have the two-part form, so a filled `first` fails the comparison.
        if (type == WEXL::Statement::DefineType)
            return "set@" + std::to_string(definition->getLine()) + " " +
                   (definition->first.empty() ? "" : quoted(definition->first) + " ") +
                   quoted(definition->name) + "=" + quoted(definition->value);
    } else if (auto shortcut = dynamic_cast<const WEXL::ShortcutStatement*>(statement)) {
        if (type == WEXL::Statement::ShortcutType)
            return "shortcut " + quoted(shortcut->first) + "," + quoted(shortcut->second) + "," +
                   quoted(shortcut->third);
    } else if (auto conditional = dynamic_cast<const WEXL::ConditionalStatement*>(statement)) {
        if (type == WEXL::Statement::ConditionalType) {
            // Recurses once per nested if block, so this suits shallow trees; the deep ones are
            // measured with depthOf(), which loops. An empty block gives "{ }" with a single
            // space, hence the test on `block`.
            const std::string block = describe(conditional->block);
            return "if@" + std::to_string(conditional->getLine()) + " " + items(conditional->conditions) +
                   " { " + block + (block.empty() ? "" : " ") + "}";
        }
    }
    return "type code " + std::to_string(type) + " on the wrong class";
}

// A described statement is at least a word long, so an empty `out` means that nothing has been
// written yet and no separator is due.
std::string describe(const std::vector<WEXL::Statement*>& statements) {
    std::string out;
    for (const WEXL::Statement* statement : statements) {
        if (!out.empty()) out += "; ";
        out += describe(statement);
    }
    return out;
}

// The items of the condition of "if <condition> { }".
std::string conditionItems(const std::string& condition) {
    // `file` is kept in a variable because the items are read from the tree it holds, up to the
    // return.
    auto file = parse(inGame("if " + condition + " { }"));
    // The static_cast below relies on this check of the type code. The text returned otherwise
    // cannot equal an expected list, since those begin with "[".
    if (file->general.size() != 1 || file->general[0]->getType() != WEXL::Statement::ConditionalType)
        return "no single if statement";
    return items(static_cast<WEXL::ConditionalStatement*>(file->general[0])->conditions);
}

// The prefix that error texts carry: position(2, 10) gives "t.wexl:2:10: ", and the bare message
// follows directly.
std::string position(int line, int column) {
    return "t.wexl:" + std::to_string(line) + ":" + std::to_string(column) + ": ";
}

// --- Whole files: header, frame, the three lists, executable and volumes ------------

struct FileCase {
    // Names the case in the trace of a failure; it is not compared with anything.
    const char* what;
    std::string text;
    // The complete map, including the "name" entry that comes from the game's title, so an
    // unexpected extra key fails the case too.
    std::map<std::string, std::string> header;
    std::string general, installer, run;
    // Empty both when no exe_name line was given and when the last one had an expansion as its
    // value.
    std::string exe;
    std::vector<std::string> volume;
};

TEST(ParserFile, BuildsHeaderListsExeAndVolumes) {
    const std::vector<FileCase> cases = {
        {"only the frame", "header { } game \"Demo\" { installer { } run { } }",
         {{"name", "Demo"}}, "", "", "", "", {}},
        {"frame keywords in any case", "HEADER { } Game \"Demo\" { INSTALLER { } Run { } }",
         {{"name", "Demo"}}, "", "", "", "", {}},
        {"an empty game name", "header { } game \"\" { installer { } run { } }",
         {{"name", ""}}, "", "", "", "", {}},
        {"later definition of a name wins; no separators needed",
         "header { a 1 b 2 a 3 } game \"G\" { installer { } run { } }",
         {{"a", "3"}, {"b", "2"}, {"name", "G"}}, "", "", "", "", {}},
        {"the game's name replaces a definition of name, not of Name",
         "header {\n name \"old\"\n Name \"kept\"\n}\ngame \"New\" { installer { } run { } }",
         {{"Name", "kept"}, {"name", "New"}}, "", "", "", "", {}},
        {"every kind of constant as a value",
         "header { t TRUE u True f FALSE g False n -1.5 c 'x' s \"two words\" i setup.exe e `ls -l` }\n"
         "game \"G\" { installer { } run { } }",
         {{"t", "true"}, {"u", "true"}, {"f", "false"}, {"g", "false"}, {"n", "-1.5"}, {"c", "x"},
          {"s", "two words"}, {"i", "setup.exe"}, {"e", ""}, {"name", "G"}},
         "", "", "", "", {}},
        {"definitions in the game part stay out of the header",
         "header { a 1 }\ngame \"G\" {\na 2\ninstaller {\nb 3\n}\nrun {\nc 4\n}\n}",
         {{"a", "1"}, {"name", "G"}}, "set@3 'a'='2'", "set@5 'b'='3'", "set@8 'c'='4'", "", {}},
        {"each list keeps the order of the file",
         "header { } game \"G\" {\ngamenote one gamenote two\ninstaller { shortcut a b c gamenote three }\n"
         "run { x 1 if true { } }\n}",
         {{"name", "G"}}, "note 'one'; note 'two'", "shortcut 'a','b','c'; note 'three'",
         "set@4 'x'='1'; if@4 [1] { }", "", {}},
        {"the last exe_name wins; volume names pile up in file order, duplicates kept",
         "header { } game \"G\" {\nexe_name setup.exe volumename DISK1\n"
         "installer { volumename \"DISK2\" volumename \"DISK2\" }\nrun { exe_name \"play.exe\" }\n}",
         {{"name", "G"}}, "", "", "", "play.exe", {"DISK1", "DISK2", "DISK2"}},
        {"an expansion gives empty texts",
         "header { } game \"G\" {\nexe_name \"a.exe\"\ninstaller { }\n"
         "run { exe_name `which game` volumename `echo disk` }\n}",
         {{"name", "G"}}, "", "", "", "", {""}},
        {"exe_name keeps its value's case and leaves its list empty",
         "header { } game \"G\" { installer { } run { EXE_NAME Setup.EXE } }",
         {{"name", "G"}}, "", "", "", "Setup.EXE", {}},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto file = parse(c.text);
        // Ends the test at once, as the lines below go through the pointer.
        ASSERT_TRUE(file);
        EXPECT_EQ(file->header, c.header);
        EXPECT_EQ(describe(file->general), c.general);
        EXPECT_EQ(describe(file->installer), c.installer);
        EXPECT_EQ(describe(file->run), c.run);
        EXPECT_EQ(file->exe, c.exe);
        EXPECT_EQ(file->volume, c.volume);
    }
}

// --- Statements of the general part -------------------------------------------------

struct StatementCase {
    std::string general;
    std::string expected;
};

TEST(ParserStatement, BuildsEachKindWithItsFieldsAndLines) {
    const std::vector<StatementCase> cases = {
        {"gamenote \"see the manual\"", "note 'see the manual'"},
        {"GameNote TRUE gamenote False", "note 'true'; note 'false'"},
        {"gamenote 42 gamenote -1.5 gamenote 'x' gamenote `date`",
         "note '42'; note '-1.5'; note 'x'; note ''"},
        {"shortcut one two three", "shortcut 'one','two','three'"},
        {"SHORTCUT \"Start\" 2 'x'", "shortcut 'Start','2','x'"},
        {"shortcut one two three four five", "shortcut 'one','two','three'; set@2 'four'='five'"},
        // A definition carries the line of its name, wherever its value stands.
        {"\nkey\n\n  \"value\"", "set@3 'key'='value'"},
        {"if true { }", "if@2 [1] { }"},
        {"if a = 1 { if b = 2 { } }", "if@2 [7,'a','=','1'] { if@2 [7,'b','=','2'] { } }"},
        {"if true { gamenote n shortcut a b c x 1 if false { } y 2 }",
         "if@2 [1] { note 'n'; shortcut 'a','b','c'; set@2 'x'='1'; if@2 [0] { }; set@2 'y'='2' }"},
        // An if statement carries the line of its "if", however far its condition and block run.
        {"\nIF\na = 1\nand b = 2\n{\n  gamenote x\n  if\n  true { }\n}",
         "if@3 [7,'a','=','1'],[7,'b','=','2'],[2] { note 'x'; if@8 [1] { } }"},
    };
    for (const StatementCase& c : cases) {
        SCOPED_TRACE(c.general);
        auto file = parse(inGame(c.general));
        EXPECT_EQ(describe(file->general), c.expected);
        // A statement of the general part must not turn up in the other two lists as well.
        EXPECT_TRUE(file->installer.empty());
        EXPECT_TRUE(file->run.empty());
    }
}

// --- Conditions ---------------------------------------------------------------------

TEST(ParserCondition, FlattensToPostfixItemsWithParenthesisMarkers) {
    // Operators follow their operands, "and" binds tighter than "or", and equal operators group
    // from the left. So "a = 1 or b = 2 and c = 3" gives a, b, c, then 2, then 3, while "a = 1 or
    // b = 2 or c = 3" gives a, b, 3, c, 3. Parentheses stay in the list as 5 and 6 around the
    // items they enclose, even where they change nothing. Keywords used as operands or operators
    // come out in lower case, identifiers keep theirs.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a = 1 and (b = 2 or c = 3)",
         "[7,'a','=','1'],[5],[7,'b','=','2'],[7,'c','=','3'],[3],[6],[2]"},
        {"a = 1 or b = 2 and c = 3", "[7,'a','=','1'],[7,'b','=','2'],[7,'c','=','3'],[2],[3]"},
        {"a = 1 or b = 2 or c = 3", "[7,'a','=','1'],[7,'b','=','2'],[3],[7,'c','=','3'],[3]"},
        {"a = 1 and b = 2 and c = 3", "[7,'a','=','1'],[7,'b','=','2'],[2],[7,'c','=','3'],[2]"},
        {"((a = 1))", "[5],[5],[7,'a','=','1'],[6],[6]"},
        {"(a = 1 or (b = 2)) and c = 3",
         "[5],[7,'a','=','1'],[5],[7,'b','=','2'],[6],[3],[6],[7,'c','=','3'],[2]"},
        {"true", "[1]"},
        {"false or true", "[0],[1],[3]"},
        {"(true)", "[5],[1],[6]"},
        {"true and false", "[1],[0],[2]"},
        {"true = x", "[7,'true','=','x']"},
        {"False != x", "[7,'false','!=','x']"},
        {"x = TRUE", "[7,'x','=','true']"},
        {"x Contains y", "[7,'x','contains','y']"},
        {"n >= 10", "[7,'n','>=','10']"},
        {"A = 1 AND b = 2", "[7,'A','=','1'],[7,'b','=','2'],[2]"},
        {"a != b or a =~ b or a < b or a <= b or a > b",
         "[7,'a','!=','b'],[7,'a','=~','b'],[3],[7,'a','<','b'],[3],[7,'a','<=','b'],[3],[7,'a','>','b'],[3]"},
        {"'c' = \"two words\" and `uname` = -2.5",
         "[7,'c','=','two words'],[7,'','=','-2.5'],[2]"},
        // "not" follows the items of what it negates, as "and" and "or" do.
        {"not a = 1", "[7,'a','=','1'],[4]"},
        {"a = 1 and not (b = 2 or c = 3)",
         "[7,'a','=','1'],[5],[7,'b','=','2'],[7,'c','=','3'],[3],[6],[4],[2]"},
        {"NOT true or not false", "[1],[4],[0],[4],[3]"},
        {"(not a = 1) and b = 2", "[5],[7,'a','=','1'],[4],[6],[7,'b','=','2'],[2]"},
        {"not (not (a = 1))", "[5],[5],[7,'a','=','1'],[6],[4],[6],[4]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(conditionItems(c.first), c.second);
    }
}

// --- Errors -------------------------------------------------------------------------

struct ErrorCase {
    // A whole file; cases about the general part wrap their text in inGame() themselves, so their
    // lines start at 2.
    std::string text;
    // The kind of failure as the test support names it, which tells a parser's mismatch from a
    // failed choice or from a rule's own refusal.
    const char* kind;
    // Without the "t.wexl:line:column: " prefix, which expectFailures() adds from the two numbers
    // below.
    const char* message;
    int line;
    int column;
};

// The place is checked twice, once inside the text and once in the numeric fields, because the two
// could drift apart.
void expectFailures(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.text);
        const Failure f = parseFailure(c.text);
        // If an input is accepted, this returns from the helper only: the cases after it in the
        // same list are not tried, but the calling test goes on.
        ASSERT_TRUE(f.failed);
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.text, position(c.line, c.column) + c.message);
        EXPECT_EQ(f.line, c.line);
        EXPECT_EQ(f.column, c.column);
    }
}

// "MismatchedToken" appears where a single token type could follow, "NoViableAlt" where several
// could and none fits. A missing header value is the second kind, but a keyword where a
// definition's name should stand just ends the list, so the complaint is about the closing brace.
// At the end of input the found text is empty and the place is one past the last character:
// "header { a 1 }" has 14 characters and fails at column 15.
TEST(ParserError, FrameAndHeader) {
    expectFailures({
        {"", "MismatchedToken", "expecting \"header\", found ''", 1, 1},
        {"game \"G\" { installer { } run { } }", "MismatchedToken", "expecting \"header\", found 'game'", 1, 1},
        {"header { a = 1 } game \"G\" { installer { } run { } }", "NoViableAlt", "unexpected token: =", 1, 12},
        {"header { a 1 b } game \"G\" { installer { } run { } }", "NoViableAlt", "unexpected token: }", 1, 16},
        {"header { a run } game \"G\" { installer { } run { } }", "NoViableAlt", "unexpected token: run", 1, 12},
        {"header { a 1\n run 2 } game \"G\" { installer { } run { } }",
         "MismatchedToken", "expecting RCURLY, found 'run'", 2, 2},
        {"header { Game 1 } game \"G\" { installer { } run { } }",
         "MismatchedToken", "expecting RCURLY, found 'Game'", 1, 10},
        {"header { a 1 IF 2 } game \"G\" { installer { } run { } }",
         "MismatchedToken", "expecting RCURLY, found 'IF'", 1, 14},
        {"header { a 1 }", "MismatchedToken", "expecting \"game\", found ''", 1, 15},
        {"header { } game G { installer { } run { } }",
         "MismatchedToken", "expecting a string literal, found 'G'", 1, 17},
        {"header { } game \"G\" installer { } run { } }", "MismatchedToken", "expecting LCURLY, found 'installer'", 1, 21},
        {"header { } game \"G\" { run { } }", "MismatchedToken", "expecting \"installer\", found 'run'", 1, 23},
        {"header { } game \"G\" { run { } installer { } }",
         "MismatchedToken", "expecting \"installer\", found 'run'", 1, 23},
        {"header { } game \"G\" { installer { } }", "MismatchedToken", "expecting \"run\", found '}'", 1, 37},
        {"header { } game \"G\" { installer { } gamenote x run { } }",
         "MismatchedToken", "expecting \"run\", found 'gamenote'", 1, 37},
        {"header { } game \"G\" { installer { } run { } gamenote x }",
         "MismatchedToken", "expecting RCURLY, found 'gamenote'", 1, 45},
        {"header { } game \"G\" { installer { } run { } }\nx", "MismatchedToken", "expecting EOF, found 'x'", 2, 1},
        {"header { } game \"G\" { installer { } run { } } }", "MismatchedToken", "expecting EOF, found '}'", 1, 47},
        // The whole tree is built before the end of input is found missing.
        {"header { a 1 b 2 }\ngame \"G\" { gamenote x if true { k v } exe_name e volumename v\n"
         "installer { shortcut a b c } run { if a = 1 { gamenote y } }\n}\njunk",
         "MismatchedToken", "expecting EOF, found 'junk'", 5, 1},
        {"header { } game \"G\" { installer { } run { }", "MismatchedToken", "expecting RCURLY, found ''", 1, 44},
        // A token that starts no statement ends the loop; the match after it fails.
        {"header { } game \"G\" { gamenote a 42 installer { } run { } }",
         "MismatchedToken", "expecting \"installer\", found '42'", 1, 34},
        {"header { } game \"G\" { installer { gamenote a ( } run { } }",
         "MismatchedToken", "expecting RCURLY, found '('", 1, 46},
        {"header { } game \"G\" { installer { } run { x 1 } run { } }",
         "MismatchedToken", "expecting RCURLY, found 'run'", 1, 49},
    });
}

// Missing or unfit values are refused at the token found in their place. A surplus value starts no
// statement, so it ends the loop and is reported against "installer": in `volumename "A" "B"` that
// is the second literal, at column 16.
TEST(ParserError, GameStatements) {
    expectFailures({
        {inGame("gamenote run"), "NoViableAlt", "unexpected token: run", 2, 10},
        {"header { } game \"G\" {\ngamenote", "NoViableAlt", "unexpected end of file", 2, 9},
        {inGame("gamenote {"), "NoViableAlt", "unexpected token: {", 2, 10},
        {inGame("volumename \"A\" \"B\""), "MismatchedToken", "expecting \"installer\", found 'B'", 2, 16},
        {inGame("shortcut one two }"), "NoViableAlt", "unexpected token: }", 2, 18},
        {inGame("shortcut one = two three"), "NoViableAlt", "unexpected token: =", 2, 14},
        {inGame("exe_name setup.exe exe_name }"), "NoViableAlt", "unexpected token: }", 2, 29},
        {inGame("volumename DISK1 gamenote a\nkey if"), "NoViableAlt", "unexpected token: if", 3, 5},
    });
}

// Where the error lands shows how far the parser had committed. "if x { }" is refused at x, since
// no comparison operator follows and x cannot stand alone. After "a =" the comparison has been
// chosen, so "if a = { }" is refused at the brace. A lone true or false followed by something that
// cannot continue the condition is refused at the constant itself, even at the end of input. A
// second "not" needs a parenthesis between the two.
TEST(ParserError, Conditions) {
    expectFailures({
        {inGame("if x { }"), "NoViableAlt", "unexpected token: x", 2, 4},
        {inGame("if true true { }"), "NoViableAlt", "unexpected token: true", 2, 4},
        {"header { } game \"G\" {\nif true", "NoViableAlt", "unexpected token: true", 2, 4},
        {inGame("if { }"), "NoViableAlt", "unexpected token: {", 2, 4},
        {inGame("if () { }"), "NoViableAlt", "unexpected token: )", 2, 5},
        {inGame("if a = 1 and { }"), "NoViableAlt", "unexpected token: {", 2, 14},
        {inGame("if a = 1 or { }"), "NoViableAlt", "unexpected token: {", 2, 13},
        {inGame("if a = { }"), "NoViableAlt", "unexpected token: {", 2, 8},
        {inGame("if (a = 1 { }"), "MismatchedToken", "expecting RBRACE, found '{'", 2, 11},
        {inGame("if a = 1 ) { }"), "MismatchedToken", "expecting LCURLY, found ')'", 2, 10},
        {inGame("if a = 1 b = 2 { }"), "MismatchedToken", "expecting LCURLY, found 'b'", 2, 10},
        {inGame("if a = 1 { header }"), "MismatchedToken", "expecting RCURLY, found 'header'", 2, 12},
        {"header { } game \"G\" {\nif a = 1 {", "MismatchedToken", "expecting RCURLY, found ''", 2, 11},
        {inGame("if not not a = 1 { }"), "NoViableAlt", "unexpected token: not", 2, 8},
        {inGame("if a = 1 not b = 2 { }"), "MismatchedToken", "expecting LCURLY, found 'not'", 2, 10},
        {inGame("if a contains { }"), "NoViableAlt", "unexpected token: {", 2, 15},
        {inGame("if true = { }"), "NoViableAlt", "unexpected token: {", 2, 11},
        {inGame("if 'c' { }"), "NoViableAlt", "unexpected token: c", 2, 4},
        {inGame("if false gamenote x { }"), "NoViableAlt", "unexpected token: false", 2, 4},
        {inGame("if ((a = 1) or (b = 2 and c) { }"), "NoViableAlt", "unexpected token: c", 2, 27},
        // Deep inside blocks, after statements that were already built.
        {inGame("gamenote a\nif a = 1 {\n  shortcut x y z\n  if (b = 2 or c = 3) and not d < 4 {\n"
                "    k v\n    if e = 5 or { }\n  }\n}"),
         "NoViableAlt", "unexpected token: {", 7, 17},
        {inGame("if true {\n  if true {\n    gamenote x\n    42\n  }\n}"),
         "MismatchedToken", "expecting RCURLY, found '42'", 5, 5},
    });
}

// Neither line may depend on a condition, so the parser refuses it at its keyword.
TEST(ParserError, ExeNameAndVolumeNameInsideIfBlock) {
    // The refusal comes before the value is read: in the last case exe_name is followed by a
    // closing brace, and the error is still this one, at the keyword. The exe_name line ahead of
    // the if statement in that case is accepted.
    const char* exe = "\"exe_name\" lines are not allowed inside an if block";
    const char* volume = "\"volumename\" lines are not allowed inside an if block";
    expectFailures({
        {inGame("if a = 1 { exe_name setup.exe }"), "Recognition", exe, 2, 12},
        {inGame("if a = 1 { volumename DISK1 }"), "Recognition", volume, 2, 12},
        {inGame("if true {\n  gamenote x\n  VOLUMENAME \"D\"\n}"), "Recognition", volume, 4, 3},
        {inGame("if true { if false { gamenote x Exe_Name `a` } }"), "Recognition", exe, 2, 33},
        {"header { } game \"G\" { installer { } run {\n  exe_name play.exe\n  if a = b {\n    exe_name }\n}",
         "Recognition", exe, 4, 5},
    });
}

// Lexical errors pass through every rule unchanged, at the character that failed.
TEST(ParserError, LexicalErrorsPassThrough) {
    // The second pair is line and column. Only the kind and the place are compared below, not the
    // wording of the lexer's message.
    const std::vector<std::pair<std::string, std::pair<int, int>>> cases = {
        {"header { a @ } game \"G\" { installer { } run { } }", {1, 12}},
        {inGame("gamenote a\nif (a = 1 or b @ 2) { }"), {3, 16}},
        {inGame("if true { if false { shortcut a b @ } }"), {2, 35}},
        {"header { } game \"G\" { installer { } run { } } @", {1, 47}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const Failure f = parseFailure(c.first);
        ASSERT_TRUE(f.failed);
        // The lexer's own kind of failure must come out; a rule that caught the error and raised
        // its own would show a different kind here.
        EXPECT_EQ(f.kind, "TokenStream");
        EXPECT_EQ(f.line, c.second.first);
        EXPECT_EQ(f.column, c.second.second);
    }
}

// --- Nesting ------------------------------------------------------------------------

// If blocks and parentheses together nest at most this deep.
const int nestingLimit = 1000;
// The number is spelled out in the text, so it has to be changed together with nestingLimit.
const char* tooDeep = "more than 1000 levels of if blocks and parentheses";

// `ifs` if blocks, one inside the other, one per line from line 2; the innermost
// condition stands inside `parens` parentheses.
std::string nested(int ifs, int parens) {
    // The innermost if is written whatever `ifs` says, so `ifs` should be at least 1, and `parens`
    // must not be negative because it becomes a string length. nested(2, 1) gives "if true {", "if
    // (true) { }" and "}" on three lines. Within inGame() the innermost if stands on line ifs + 1,
    // and its nth parenthesis at column 3 + n.
    return repeat("if true {\n", ifs - 1) + "if " + std::string(parens, '(') + "true" +
           std::string(parens, ')') + " { }" + repeat("\n}", ifs - 1);
}

// The measure of a deep tree: enough to tell a complete one from one cut short, without rendering
// it as text.
struct Depth {
    int ifs = 0;
    // Counts the opening parentheses of the innermost condition alone, not those of the conditions
    // around it.
    int parens = 0;
};

// Follows the first if statement of a list down to the innermost one.
Depth depthOf(const std::vector<WEXL::Statement*>& statements) {
    // Walks down in a loop instead of recursing, so the depth of the tree costs no stack. That
    // matters because it also runs on the threads with small stacks.
    Depth depth;
    const std::vector<WEXL::Statement*>* list = &statements;
    // Stops at an empty block or at a first statement of another kind, such as the gamenote in the
    // "not (" shape.
    while (!list->empty() && (*list)[0]->getType() == WEXL::Statement::ConditionalType) {
        auto conditional = static_cast<const WEXL::ConditionalStatement*>((*list)[0]);
        ++depth.ifs;
        // Reset on the way down, so that the value left at the end belongs to the innermost if.
        // The "(true)" conditions of outer blocks thus drop out.
        depth.parens = 0;
        for (const WEXL::Conditional* item : conditional->conditions)
            if (item->code == WEXL::Conditional::OpenParen) ++depth.parens;
        // Points into the tree, which the caller has to keep alive until the walk is over.
        list = &conditional->block;
    }
    return depth;
}

// An if block and a parenthesis cost one level each, so the shapes all add up to 1000: 1000 + 0, 1
// + 999 and 400 + 600.
TEST(ParserNesting, AcceptsTheLimitAndRefusesOneLevelMore) {
    const std::vector<std::pair<int, int>> shapes = {
        {nestingLimit, 0}, {1, nestingLimit - 1}, {400, nestingLimit - 400}};
    for (const auto& shape : shapes) {
        const int ifs = shape.first, parens = shape.second;
        SCOPED_TRACE(std::to_string(ifs) + " if blocks, " + std::to_string(parens) + " parentheses");

        // This parse runs on the test's own thread, whose stack has to hold the full limit.
        auto file = parse(inGame(nested(ifs, parens)));
        const Depth depth = depthOf(file->general);
        EXPECT_EQ(depth.ifs, ifs);
        EXPECT_EQ(depth.parens, parens);

        // One more level, either way, is refused at the token that opens it.
        const Failure deeperIf = parseFailure(inGame(nested(ifs + 1, parens)));
        EXPECT_EQ(deeperIf.kind, "Recognition");
        if (parens == 0) {
            EXPECT_EQ(deeperIf.text, position(ifs + 2, 1) + tooDeep);
        } else {
            // The extra if block pushes the innermost condition's last parenthesis over.
            EXPECT_EQ(deeperIf.text, position(ifs + 2, 3 + parens) + tooDeep);
        }
        const Failure deeperParen = parseFailure(inGame(nested(ifs, parens + 1)));
        EXPECT_EQ(deeperParen.kind, "Recognition");
        EXPECT_EQ(deeperParen.text, position(ifs + 1, 4 + parens) + tooDeep);
        EXPECT_EQ(deeperParen.line, ifs + 1);
        EXPECT_EQ(deeperParen.column, 4 + parens);
    }
}

// Levels count only while they are open: siblings at the limit are all accepted.
TEST(ParserNesting, ClosedLevelsAreGivenBack) {
    // 400 + 600 levels, used twice in a row, so a parser that did not give levels back would
    // refuse the second copy at its first "if".
    const std::string atLimit = nested(400, nestingLimit - 400);
    // The if is level 1 and "(true)" opens and closes level 2. The 999 parentheses that follow
    // then reach exactly 1000; were the closed one still counted, the last of them would be
    // refused.
    const std::string parensAfterParens = "if (true) and " + std::string(nestingLimit - 1, '(') + "false" +
                                          std::string(nestingLimit - 1, ')') + " { }";
    auto file = parse(inGame(atLimit + "\n" + atLimit + "\n" + parensAfterParens));
    ASSERT_EQ(file->general.size(), 3u);
    // The braces make a one-element list, so that the walk starts at the second statement instead
    // of the first.
    EXPECT_EQ(depthOf({file->general[1]}).ifs, 400);
}

TEST(ParserNesting, RefusesVeryDeepInputWithoutCrashing) {
    const int deep = 1000000;
    expectFailures({
        {inGame("if " + std::string(deep, '(')), "Recognition", tooDeep, 2, 3 + nestingLimit},
        {inGame(repeat("if true {\n", deep)), "Recognition", tooDeep, 2 + nestingLimit, 1},
        {inGame("if " + repeat("not (", deep)), "Recognition", tooDeep, 2, 5 * nestingLimit + 3},
        {inGame(repeat("if (true) {\n", deep)), "Recognition", tooDeep, 1 + nestingLimit, 4},
    });
}

// --- Nesting on small stacks ---------------------------------------------------------

const char* noStack = "too little stack left for another level of if blocks and parentheses";

// The general part of a file that nests along one path, the place of each token
// that opens a level with the level it opens, and the depth of its tree.
struct NestedFile {
    std::string general;
    // Keyed by line and column, so that the place named in an error can be looked up directly.
    std::map<std::pair<int, int>, int> openers;
    // What depthOf() should report for the finished tree. The functions that build a file fill it
    // in; put(), open() and close() leave it alone.
    Depth depth;

    // The starting place is where inGame() puts the first character of the general part; the two
    // must agree or no error would be found in `openers`. `level` is the number of levels open at
    // the moment.
    int line = 2, column = 1, level = 0;

    // Counts one column per character, whereas the lexer moves a tab on to the next tab stop, so
    // texts given to this must hold no tabs.
    void put(const std::string& text) {
        for (char c : text) {
            general += c;
            if (c == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
    }
    void open(const std::string& opener) {
        // Noted before the opener is written, while line and column still point at its first
        // character, which is where the parser reports a refusal.
        openers[{line, column}] = ++level;
        put(opener);
    }
    // The entry in `openers` stays, because it says which level the token opened, not whether that
    // level is still open.
    void close(const std::string& closer) {
        --level;
        put(closer);
    }
};

// `ifs` if blocks one inside the other; the innermost one's condition opens `parens`
// parentheses, every second one negated when `negate` says so. With `parenthesised`,
// each outer condition is "(true)", which opens one level more and closes it again.
NestedFile nestedFile(int ifs, int parens, bool negate, bool parenthesised) {
    // The deepest point is at ifs + parens levels. With `parenthesised` and 3 if blocks and 1
    // parenthesis, the outer ifs open levels 1 and 2, their "(true)" levels 2 and 3, the innermost
    // if level 3 and its parenthesis level 4.
    NestedFile f;
    for (int i = 1; i < ifs; ++i) {
        f.open("if");
        f.put(" ");
        if (parenthesised) {
            f.open("(");
            f.put("true");
            f.close(")");
        } else {
            f.put("true");
        }
        // The brace goes through put() because the block's level was already opened by its "if".
        f.put(" {\n");
    }
    f.open("if");
    f.put(" ");
    for (int i = 0; i < parens; ++i) {
        // Written with put() ahead of open(), so the recorded place is the parenthesis and not the
        // "not", which opens no level. With `negate` it is the first, third, fifth and so on that
        // are negated.
        if (negate && i % 2 == 0) f.put("not ");
        f.open("(");
    }
    f.put("true");
    for (int i = 0; i < parens; ++i) f.close(")");
    f.put(" { }");
    for (int i = 1; i < ifs; ++i) f.close("\n}");
    f.depth.ifs = ifs;
    // The "(true)" conditions of the outer blocks are left out, in keeping with depthOf().
    f.depth.parens = parens;
    return f;
}

// Each shape opens `levels` levels at its deepest point, and a shape with fewer
// levels is the same path cut short.
struct Shape {
    const char* name;
    // A plain function pointer, so the lambdas in the table below cannot capture anything.
    NestedFile (*make)(int levels);
};

const Shape shapes[] = {
    {"parentheses", [](int levels) { return nestedFile(1, levels - 1, false, false); }},
    {"not (", [](int levels) {
         // Built by hand because here all parentheses are negated, and because the comparison and
         // the filled block take the parser through other rules at the deepest point than "true"
         // and "{ }" do.
         NestedFile f;
         f.open("if");
         f.put(" ");
         // Starts at 1 since the if has already taken the first level; levels - 1 parentheses make
         // up the rest.
         for (int i = 1; i < levels; ++i) {
             f.put("not ");
             f.open("(");
         }
         f.put("a = 1");
         for (int i = 1; i < levels; ++i) f.close(")");
         f.put(" { gamenote x }");
         f.depth = {1, levels - 1};
         return f;
     }},
    {"if true {", [](int levels) { return nestedFile(levels, 0, false, false); }},
    {"if (true) {", [](int levels) { return nestedFile(levels - 1, 1, false, true); }},
    {"if blocks, then parentheses and not (", [](int levels) {
         // The first 100 levels are if blocks and the rest parentheses: 150 levels give 100 and
         // 50, while 60 give 60 and none. A shorter file is thereby still a cut of the longer
         // one's path.
         const int ifs = std::min(levels, 100);
         return nestedFile(ifs, levels - ifs, true, false);
     }},
};

// Blocks until `work` is done, so `work` may refer to the caller's local variables. An exception
// leaving it would end the whole program, which is why the callers run the parse inside
// wexltest::failure(). The ASSERTs return from this function alone; the caller then carries on
// with results that were not filled in.
void runOnStack(std::size_t stackSize, const std::function<void()>& work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, stackSize), 0);
    pthread_t thread;
    // Without captures the lambda converts to the function pointer that pthread_create wants;
    // `work` travels through the void pointer instead.
    void* (*start)(void*) = [](void* w) -> void* {
        (*static_cast<const std::function<void()>*>(w))();
        return nullptr;
    };
    // The const is cast away only to fit the parameter type, and the thread puts it back before
    // the call.
    ASSERT_EQ(pthread_create(&thread, &attributes, start, const_cast<std::function<void()>*>(&work)), 0);
    // Has to come before the return: the thread uses `work` by address, and the caller reads what
    // it wrote.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

struct Outcome {
    Failure failure;
    // Filled in when the parse succeeds; after a refusal it stays at 0 and 0.
    Depth depth;
};

// Parses on a thread of its own with the given stack, which also releases the tree.
Outcome parseOnStack(std::size_t stackSize, const std::string& text) {
    Outcome outcome;
    runOnStack(stackSize, [&] {
        // The tree is a temporary that lives to the end of this statement, so depthOf() reads it
        // while it exists, and it is then torn down on the same small stack.
        outcome.failure = wexltest::failure([&] { outcome.depth = depthOf(parse(text)->general); });
    });
    return outcome;
}

// In bytes. The limit of 1000 levels need not be reachable on these; the test below accepts either
// outcome.
const std::size_t smallStacks[] = {64 * 1024, 256 * 1024, 512 * 1024};

// Whatever the file, a thread with a small stack gives its whole tree or refuses the
// level it has no room for, at the token that opens it; the same path one level
// shorter then parses whole on such a thread, and so does a small file.
TEST(ParserNesting, SmallStacksRefuseTheLevelTheyHaveNoRoomFor) {
    // Reaches three levels, through the if, its parenthesis and the negated one inside, and adds a
    // nested block and a definition after it.
    const std::string small = inGame("if a = 1 and (b = 2 or not (c = 3)) {\n  if true { gamenote x }\n}\nx 1");
    // The reference tree, parsed on the test's own thread.
    const std::string smallTree = describe(parse(small)->general);
    for (std::size_t stack : smallStacks) {
        SCOPED_TRACE("a small file, " + std::to_string(stack / 1024) + " KiB of stack");
        std::string tree;
        Failure f;
        // Describing the tree happens on the small stack as well, which the shallow nesting
        // permits.
        runOnStack(stack, [&] { f = wexltest::failure([&] { tree = describe(parse(small)->general); }); });
        EXPECT_FALSE(f.failed) << f.text;
        EXPECT_EQ(tree, smallTree);
    }

    for (const Shape& shape : shapes) {
        // 1000 levels may parse or run short of stack, whereas 200000 have to be refused on any
        // stack, by one message or the other.
        for (int levels : {nestingLimit, 200000}) {
            const NestedFile file = shape.make(levels);
            const std::string text = inGame(file.general);
            for (std::size_t stack : smallStacks) {
                SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(levels) + " levels, " +
                             std::to_string(stack / 1024) + " KiB of stack");
                const Outcome outcome = parseOnStack(stack, text);
                if (!outcome.failure.failed) {
                    // A complete parse is right only for a file within the limit, so 200000 levels
                    // getting through fails here.
                    EXPECT_LE(levels, nestingLimit);
                    EXPECT_EQ(outcome.depth.ifs, file.depth.ifs);
                    EXPECT_EQ(outcome.depth.parens, file.depth.parens);
                    continue;
                }
                const Failure& f = outcome.failure;
                EXPECT_EQ(f.kind, "Recognition");
                // The refusal has to name a token that opens a level. An error placed at a brace
                // or at "not" would not be found.
                const auto opener = file.openers.find({f.line, f.column});
                ASSERT_NE(opener, file.openers.end()) << f.text;
                const int level = opener->second;
                if (level > nestingLimit) {
                    // Levels are checked as they open, so past the limit the first one over it,
                    // 1001, must be the one reported.
                    EXPECT_EQ(level, nestingLimit + 1);
                    EXPECT_EQ(f.text, position(f.line, f.column) + tooDeep);
                    continue;
                }
                // At or below the limit the depth itself is allowed, so the message has to blame
                // the stack.
                EXPECT_EQ(f.text, position(f.line, f.column) + noStack);
                // Level 1 is the if itself; a refusal there would leave no shorter file to try.
                ASSERT_GE(level, 2) << "no room for even one level";
                // A refusal at level 300, say, claims that 299 levels fit. The same shape is built
                // with 299 and must parse whole on a fresh thread of equal size, which shows that
                // the parser did not give up earlier than it had to.
                const NestedFile shorter = shape.make(level - 1);
                const Outcome fits = parseOnStack(stack, inGame(shorter.general));
                EXPECT_FALSE(fits.failure.failed) << level - 1 << " levels: " << fits.failure.text;
                EXPECT_EQ(fits.depth.ifs, shorter.depth.ifs);
                EXPECT_EQ(fits.depth.parens, shorter.depth.parens);
            }
        }
    }
}

}  // namespace
