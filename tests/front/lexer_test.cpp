// The lexer on its own: which tokens a text gives (type, text, line, column), and
// how bad input is refused (the message as the module would print it, and where).
//
// Inputs are std::string literals (the s suffix) so that NUL bytes keep their place.
// Raw strings hold the inputs full of backslashes and the messages full of quotes.
#include <cctype>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FrontEnd.hpp"

using namespace std::string_literals;
using T = WEXLTokenTypes;

namespace {

const int EOF_TYPE = antlr::Token::EOF_TYPE;

// Control and high bytes as \xHH, so that a failing case can be read.
std::string visible(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 32 || c > 126) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}

std::vector<std::string> described(const std::vector<wexltest::Token>& tokens) {
    std::vector<std::string> out;
    for (const wexltest::Token& t : tokens)
        out.push_back(std::to_string(t.type) + " \"" + visible(t.text) + "\" " +
                      std::to_string(t.line) + ":" + std::to_string(t.column));
    return out;
}

// An input and every token it gives before the end of input.
struct LexCase {
    std::string input;
    std::vector<wexltest::Token> tokens;
};

void expectTokens(const std::vector<LexCase>& cases) {
    for (const LexCase& c : cases) {
        SCOPED_TRACE("input: " + visible(c.input));
        std::vector<wexltest::Token> tokens;
        wexltest::Failure f = wexltest::failure([&] { tokens = wexltest::lex(c.input); });
        if (f.failed) {
            ADD_FAILURE() << "refused: " << f.text;
            continue;
        }
        EXPECT_EQ(tokens.back().type, EOF_TYPE);
        tokens.pop_back();
        EXPECT_EQ(described(tokens), described(c.tokens));
    }
}

// An input the lexer refuses: the runtime's message and the place it names.
struct BadCase {
    std::string input;
    std::string message;
    int line;
    int column;
};

void expectRefusals(const std::vector<BadCase>& cases) {
    for (const BadCase& c : cases) {
        SCOPED_TRACE("input: " + visible(c.input));
        wexltest::Failure f = wexltest::lexFailure(c.input);
        ASSERT_TRUE(f.failed);
        EXPECT_EQ(f.kind, "TokenStream");
        EXPECT_EQ(f.text, "t.wexl:" + std::to_string(c.line) + ":" + std::to_string(c.column) +
                              ": " + c.message);
        EXPECT_EQ(f.line, c.line);
        EXPECT_EQ(f.column, c.column);
    }
}

// The Turkish locales, built into a folder of the test's own (nothing is installed)
// and in force for the thread until the object goes; then the locale is "C" again.
class TurkishLocales {
public:
    TurkishLocales() {
        std::string source = __FILE__;
        source.erase(source.rfind('/'));
        source.erase(source.rfind('/') + 1);
        std::string pattern = ::testing::TempDir() + "wexl_locales.XXXXXX";
        if (!mkdtemp(&pattern[0])) return;
        dir = pattern;
        if (std::system(("sh '" + source + "support/make_locales.sh' '" + dir + "'").c_str()) == 0)
            setenv("LOCPATH", dir.c_str(), 1);
    }
    ~TurkishLocales() {
        std::setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
    TurkishLocales(const TurkishLocales&) = delete;
    TurkishLocales& operator=(const TurkishLocales&) = delete;

    static const char* const (&names())[2] {
        static const char* const all[2] = {"tr_TR.ISO-8859-9", "tr_TR.UTF-8"};
        return all;
    }

private:
    std::string dir;
};

struct Vocabulary {
    std::istringstream input;
    WEXLLexer lexer{input};
    WEXLParser parser{lexer};
};

}  // namespace

// The display names reach every syntax error, so the whole table is fixed.
TEST(LexerVocabulary, TokenNames) {
    const char* const names[] = {
        "<0>", "EOF", "<2>", "NULL_TREE_LOOKAHEAD",
        "\"header\"", "\"installer\"", "\"game\"", "\"if\"", "\"gamenote\"", "\"and\"", "\"or\"",
        "\"not\"", "\"true\"", "\"false\"", "\"contains\"", "\"run\"", "\"volumename\"",
        "\"exe_name\"", "\"shortcut\"",
        "WS_", "SL_COMMENT", "SH_COMMENT", "ML_COMMENT", "LBRACE", "RBRACE", "LCURLY", "RCURLY",
        "TILDA", "BOR", "DOT", "LT_", "GT", "LE", "GE", "EQ", "REGEX", "NE_COMP",
        "DIGIT", "NUMBER", "an identifier", "escape sequence", "a character literal",
        "a string literal", "a shell expansion"};
    Vocabulary v;
    ASSERT_EQ(v.parser.getNumTokens(), 44);
    for (int type = 0; type < 44; ++type) {
        ASSERT_NE(v.parser.getTokenName(type), nullptr) << type;
        EXPECT_STREQ(v.parser.getTokenName(type), names[type]) << type;
    }
    EXPECT_STREQ(v.parser.getTokenNames()[T::ID], "an identifier");
    for (int outside : {44, 45, 100, -1, -1000})
        EXPECT_EQ(v.parser.getTokenName(outside), nullptr) << outside;
}

// Every keyword name, without its quotes, lexes to its own type in any letter case.
TEST(LexerVocabulary, EveryKeywordInAnyCase) {
    Vocabulary v;
    for (int type = T::LITERAL_header; type <= T::LITERAL_shortcut; ++type) {
        std::string name = v.parser.getTokenName(type);
        ASSERT_GE(name.size(), 3u);
        ASSERT_EQ(name.front(), '"');
        ASSERT_EQ(name.back(), '"');
        std::string lower = name.substr(1, name.size() - 2);
        std::string upper = lower, mixed = lower;
        for (char& c : upper) c = char(std::toupper((unsigned char)c));
        mixed[0] = upper[0];
        mixed.back() = upper.back();
        for (const std::string& word : {lower, upper, mixed}) {
            std::vector<wexltest::Token> tokens = wexltest::lex(word);
            ASSERT_EQ(tokens.size(), 2u) << word;
            EXPECT_EQ(tokens[0].type, type) << word;
            EXPECT_EQ(tokens[0].text, word);
        }
    }
}

TEST(LexerTokens, IdentifiersAndKeywords) {
    expectTokens({
        {"header Header HEADER hEaDeR", {{T::LITERAL_header, "header", 1, 1},
                                         {T::LITERAL_header, "Header", 1, 8},
                                         {T::LITERAL_header, "HEADER", 1, 15},
                                         {T::LITERAL_header, "hEaDeR", 1, 22}}},
        {"exe_name Exe_Name", {{T::LITERAL_exe_name, "exe_name", 1, 1},
                               {T::LITERAL_exe_name, "Exe_Name", 1, 10}}},
        // Only a whole identifier is a keyword.
        {"exe_name1 iff runner run.exe if.x _if Gamenotes",
         {{T::ID, "exe_name1", 1, 1}, {T::ID, "iff", 1, 11}, {T::ID, "runner", 1, 15},
          {T::ID, "run.exe", 1, 22}, {T::ID, "if.x", 1, 30}, {T::ID, "_if", 1, 35},
          {T::ID, "Gamenotes", 1, 39}}},
        {"_ setup.exe a.b.c x. Setup.EXE x.5",
         {{T::ID, "_", 1, 1}, {T::ID, "setup.exe", 1, 3}, {T::ID, "a.b.c", 1, 13},
          {T::ID, "x.", 1, 19}, {T::ID, "Setup.EXE", 1, 22}, {T::ID, "x.5", 1, 32}}},
        // A point begins no identifier; punctuation ends one.
        {".x", {{T::DOT, ".", 1, 1}, {T::ID, "x", 1, 2}}},
        {"Header{run}", {{T::LITERAL_header, "Header", 1, 1}, {T::LCURLY, "{", 1, 7},
                         {T::LITERAL_run, "run", 1, 8}, {T::RCURLY, "}", 1, 11}}},
        // Keywords inside literals stay literals.
        {R"("header" 'x' `run`)", {{T::STRING_LITERAL, "header", 1, 1},
                                   {T::CHAR_LITERAL, "x", 1, 10},
                                   {T::EXPANSION_LITERAL, "run", 1, 14}}},
    });
}

TEST(LexerTokens, Numbers) {
    expectTokens({
        {"42 -7 3.14 -0.5 007 1.50 -0 0.0",
         {{T::NUMBER, "42", 1, 1}, {T::NUMBER, "-7", 1, 4}, {T::NUMBER, "3.14", 1, 7},
          {T::NUMBER, "-0.5", 1, 12}, {T::NUMBER, "007", 1, 17}, {T::NUMBER, "1.50", 1, 21},
          {T::NUMBER, "-0", 1, 26}, {T::NUMBER, "0.0", 1, 29}}},
        {"1.2.3", {{T::NUMBER, "1.2", 1, 1}, {T::DOT, ".", 1, 4}, {T::NUMBER, "3", 1, 5}}},
        {"12ab", {{T::NUMBER, "12", 1, 1}, {T::ID, "ab", 1, 3}}},
        {"1e5", {{T::NUMBER, "1", 1, 1}, {T::ID, "e5", 1, 2}}},
        {"1.5x", {{T::NUMBER, "1.5", 1, 1}, {T::ID, "x", 1, 4}}},
        {"1-2", {{T::NUMBER, "1", 1, 1}, {T::NUMBER, "-2", 1, 2}}},
        {".5", {{T::DOT, ".", 1, 1}, {T::NUMBER, "5", 1, 2}}},
    });
    // A point must be followed by digits, and a minus sign must stand right before them.
    expectRefusals({
        {"1.", "unexpected char: EOF", 1, 3},
        {"1. ", "unexpected char: ' '", 1, 3},
        {"1.\n", "unexpected char: 0x0A", 1, 3},
        {"1.x", "unexpected char: 'x'", 1, 3},
        {"1.X", "unexpected char: 'x'", 1, 3},
        {"1..2", "unexpected char: '.'", 1, 3},
        {"-", "unexpected char: EOF", 1, 2},
        {"- 1", "unexpected char: ' '", 1, 2},
        {"-x", "unexpected char: 'x'", 1, 2},
        {"--1", "unexpected char: '-'", 1, 2},
        {"a-b", "unexpected char: 'b'", 1, 3},
    });
}

// Literals lose their delimiters and each escape its backslash; nothing is translated.
TEST(LexerTokens, Literals) {
    expectTokens({
        {R"("" `` "a b")", {{T::STRING_LITERAL, "", 1, 1}, {T::EXPANSION_LITERAL, "", 1, 4},
                            {T::STRING_LITERAL, "a b", 1, 7}}},
        {R"("\n\N\"\\" x)", {{T::STRING_LITERAL, R"(nN"\)", 1, 1}, {T::ID, "x", 1, 12}}},
        {R"('\N' '\t' '\B' '\f' '\R' '\'' '\"' '\\')",
         {{T::CHAR_LITERAL, "N", 1, 1}, {T::CHAR_LITERAL, "t", 1, 6}, {T::CHAR_LITERAL, "B", 1, 11},
          {T::CHAR_LITERAL, "f", 1, 16}, {T::CHAR_LITERAL, "R", 1, 21},
          {T::CHAR_LITERAL, "'", 1, 26}, {T::CHAR_LITERAL, "\"", 1, 31},
          {T::CHAR_LITERAL, "\\", 1, 36}}},
        // Numeric escapes: up to three digits after 0..3, up to two after 4..7.
        {R"('\123' '\45' '\08' '\19' '\7')",
         {{T::CHAR_LITERAL, "123", 1, 1}, {T::CHAR_LITERAL, "45", 1, 8},
          {T::CHAR_LITERAL, "08", 1, 14}, {T::CHAR_LITERAL, "19", 1, 20},
          {T::CHAR_LITERAL, "7", 1, 26}}},
        {R"("\1234" "\456" `\n\101`)", {{T::STRING_LITERAL, "1234", 1, 1},
                                       {T::STRING_LITERAL, "456", 1, 9},
                                       {T::EXPANSION_LITERAL, "n101", 1, 16}}},
        // The other two delimiters are plain characters.
        {R"('"' '`' "'`" `'"`)", {{T::CHAR_LITERAL, "\"", 1, 1}, {T::CHAR_LITERAL, "`", 1, 5},
                                  {T::STRING_LITERAL, "'`", 1, 9},
                                  {T::EXPANSION_LITERAL, "'\"", 1, 14}}},
        // Comment openers inside a literal are text.
        {R"("a#b//c/*d" x)", {{T::STRING_LITERAL, "a#b//c/*d", 1, 1}, {T::ID, "x", 1, 13}}},
        // Line feeds, carriage returns, tabs and high bytes stay in the text.
        {"\"a\r\nb\" '\n' `\t`", {{T::STRING_LITERAL, "a\r\nb", 1, 1},
                                  {T::CHAR_LITERAL, "\n", 1, 8},
                                  {T::EXPANSION_LITERAL, "\t", 1, 12}}},
        {"\"\xc3\xa9\" '\xff' `\x80`", {{T::STRING_LITERAL, "\xc3\xa9", 1, 1},
                                         {T::CHAR_LITERAL, "\xff", 1, 6},
                                         {T::EXPANSION_LITERAL, "\x80", 1, 10}}},
    });
}

TEST(LexerErrors, LiteralsAndEscapes) {
    expectRefusals({
        // A character literal holds exactly one character or escape.
        {"''", "unexpected char: '''", 1, 2},
        {"'ab'", R"(expecting ''''', found ''b'')", 1, 3},
        {"'aB'", R"(expecting ''''', found ''b'')", 1, 3},
        {R"('\1234')", R"(expecting ''''', found ''4'')", 1, 6},
        {R"('\456')", R"(expecting ''''', found ''6'')", 1, 5},
        {R"('\8')", "unexpected char: '8'", 1, 3},
        {R"('\99')", "unexpected char: '9'", 1, 3},
        {"'", "unexpected char: EOF", 1, 2},
        {"'a", R"(expecting ''''', found 'EOF')", 1, 3},
        // Escapes that do not exist.
        {R"("\u")", "unexpected char: 'u'", 1, 3},
        {R"("\U")", "unexpected char: 'u'", 1, 3},
        {R"("\x41")", "unexpected char: 'x'", 1, 3},
        {R"(`a\`b`)", "unexpected char: '`'", 1, 4},
        {"\"\\\n\"", "unexpected char: 0x0A", 1, 3},
        // Unterminated literals; where the input ends decides which error it is.
        {R"("abc)", R"(expecting ''"'', found 'EOF')", 1, 5},
        {R"(`abc)", R"(expecting ''`'', found 'EOF')", 1, 5},
        {"\"a\nb", R"(expecting ''"'', found 'EOF')", 1, 5},
        {R"("\)", "unexpected char: EOF", 1, 3},
        {R"("\1)", "unexpected char: EOF", 1, 4},
        {R"("\12)", R"(expecting ''"'', found 'EOF')", 1, 5},
        {R"('\12)", R"(expecting ''''', found ''2'')", 1, 4},
        // Bytes 0 to 2 are in no literal: they end a body, or are refused after an escape.
        {"\"a\1b\"", R"(expecting ''"'', found '0x01')", 1, 3},
        {"`a\0b`"s, R"(expecting ''`'', found '0x00')", 1, 3},
        {"'\2'", "unexpected char: 0x02", 1, 2},
        {"'\0'"s, "unexpected char: 0x00", 1, 2},
        {"\"\\1\0\""s, "unexpected char: 0x00", 1, 4},
        {"\"\\12\0\""s, R"(expecting ''"'', found '0x00')", 1, 5},
        {"\"\\n\0\""s, R"(expecting ''"'', found '0x00')", 1, 4},
        {"'\\4\0'"s, "unexpected char: 0x00", 1, 4},
    });
}

TEST(LexerTokens, CommentsAndWhiteSpace) {
    expectTokens({
        {"x// c\ny", {{T::ID, "x", 1, 1}, {T::ID, "y", 2, 1}}},
        {"x#c\ny", {{T::ID, "x", 1, 1}, {T::ID, "y", 2, 1}}},
        {"// a\r\nb", {{T::ID, "b", 2, 1}}},
        {"# \xc3\xa9 \x7f\nb", {{T::ID, "b", 2, 1}}},
        {"  \n \t// one\n# two\n/* three */\n\nx", {{T::ID, "x", 6, 1}}},
        {"/* a\nb */ x", {{T::ID, "x", 2, 6}}},
        // Runs of stars: each comment below is whole, and the next token follows it.
        {"/**/ /***/ /* ** */ /* a**/ /****/ x", {{T::ID, "x", 1, 36}}},
        {"/* *\n*/ x", {{T::ID, "x", 2, 4}}},
        // Slash, star, slash opens a comment and does not close it.
        {"/*/ x */ y", {{T::ID, "y", 1, 10}}},
        {"/* \xc3\xa9 // # */ x", {{T::ID, "x", 1, 15}}},
    });
    expectRefusals({
        // The last line of a file may not be a line comment without its line feed.
        {"x\n// last", R"(expecting '0x0A', found 'EOF')", 2, 8},
        {"# last", R"(expecting '0x0A', found 'EOF')", 1, 7},
        {"//", R"(expecting '0x0A', found 'EOF')", 1, 3},
        {"// \0 x\n"s, R"(expecting '0x0A', found '0x00')", 1, 4},
        {"# \2\n", R"(expecting '0x0A', found '0x02')", 1, 3},
        // Unclosed block comments.
        {"/*", R"(expecting ''*'', found 'EOF')", 1, 3},
        {"/* x", R"(expecting ''*'', found 'EOF')", 1, 5},
        {"/* a\nb", R"(expecting ''*'', found 'EOF')", 2, 2},
        {"/**", R"(expecting ''/'', found 'EOF')", 1, 4},
        {"/* x *", R"(expecting ''/'', found 'EOF')", 1, 7},
        {"/* x *y", R"(expecting ''/'', found ''y'')", 1, 7},
        {"/* \0 */"s, R"(expecting ''*'', found '0x00')", 1, 4},
        {"/* \1 */", R"(expecting ''*'', found '0x01')", 1, 4},
        {"/* *\0 */"s, R"(expecting ''/'', found '0x00')", 1, 5},
        // Comments do not nest: the first star-slash closes, the second star is stray.
        {"/* /* x */ */", "unexpected char: '*'", 1, 12},
    });
}

TEST(LexerTokens, PunctuationAndOperators) {
    expectTokens({
        {"(){}~|.", {{T::LBRACE, "(", 1, 1}, {T::RBRACE, ")", 1, 2}, {T::LCURLY, "{", 1, 3},
                     {T::RCURLY, "}", 1, 4}, {T::TILDA, "~", 1, 5}, {T::BOR, "|", 1, 6},
                     {T::DOT, ".", 1, 7}}},
        // The longer operator wins.
        {"<= < = >= > =~ = ~", {{T::LE, "<=", 1, 1}, {T::LT_, "<", 1, 4}, {T::EQ, "=", 1, 6},
                                {T::GE, ">=", 1, 8}, {T::GT, ">", 1, 11}, {T::REGEX, "=~", 1, 13},
                                {T::EQ, "=", 1, 16}, {T::TILDA, "~", 1, 18}}},
        {"==<<>", {{T::EQ, "=", 1, 1}, {T::EQ, "=", 1, 2}, {T::LT_, "<", 1, 3},
                   {T::LT_, "<", 1, 4}, {T::GT, ">", 1, 5}}},
        {"!= !==", {{T::NE_COMP, "!=", 1, 1}, {T::NE_COMP, "!=", 1, 4}, {T::EQ, "=", 1, 6}}},
    });
    expectRefusals({
        {"!", R"(expecting ''='', found 'EOF')", 1, 2},
        {"x ! = y", R"(expecting ''='', found '' '')", 1, 4},
        {"!~", R"(expecting ''='', found ''~'')", 1, 2},
    });
}

TEST(LexerPositions, TabsCarriageReturnsAndLiterals) {
    expectTokens({
        // Tab stops are the columns 1, 9, 17 and so on.
        {"\tx", {{T::ID, "x", 1, 9}}},
        {"abc\tx", {{T::ID, "abc", 1, 1}, {T::ID, "x", 1, 9}}},
        {"       \tx", {{T::ID, "x", 1, 9}}},
        {"        \tx", {{T::ID, "x", 1, 17}}},
        {"\n\t  x", {{T::ID, "x", 2, 11}}},
        // A carriage return is a column and starts no line.
        {"a\rb", {{T::ID, "a", 1, 1}, {T::ID, "b", 1, 3}}},
        {"a\r\n\r\nb", {{T::ID, "a", 1, 1}, {T::ID, "b", 3, 1}}},
        // A literal's line feeds are counted as columns, not lines.
        {"\"a\nb\" x", {{T::STRING_LITERAL, "a\nb", 1, 1}, {T::ID, "x", 1, 7}}},
        {"\"a\nb\"\nx", {{T::STRING_LITERAL, "a\nb", 1, 1}, {T::ID, "x", 2, 1}}},
        {"`\n\n` '\n'\n(", {{T::EXPANSION_LITERAL, "\n\n", 1, 1}, {T::CHAR_LITERAL, "\n", 1, 6},
                            {T::LBRACE, "(", 2, 1}}},
        // A tab inside a literal still moves to the next tab stop.
        {"\"\t\" x", {{T::STRING_LITERAL, "\t", 1, 1}, {T::ID, "x", 1, 11}}},
        // Bytes count as columns: two-byte letters in a comment take two each.
        {"/* \xc3\xa9\xc3\xa9 */ x", {{T::ID, "x", 1, 12}}},
    });
    expectRefusals({
        {"x\n  $", "unexpected char: '$'", 2, 3},
        {"\"a\nb\" $", "unexpected char: '$'", 1, 7},
        {"\t\t;", "unexpected char: ';'", 1, 17},
    });
}

// Every character that no rule begins with is refused where it stands.
TEST(LexerErrors, CharactersThatStartNoToken) {
    expectRefusals({
        {"$", "unexpected char: '$'", 1, 1},   {"%", "unexpected char: '%'", 1, 1},
        {"&", "unexpected char: '&'", 1, 1},   {"*", "unexpected char: '*'", 1, 1},
        {"+", "unexpected char: '+'", 1, 1},   {",", "unexpected char: ','", 1, 1},
        {":", "unexpected char: ':'", 1, 1},   {";", "unexpected char: ';'", 1, 1},
        {"?", "unexpected char: '?'", 1, 1},   {"@", "unexpected char: '@'", 1, 1},
        {"[", "unexpected char: '['", 1, 1},   {"\\", "unexpected char: '\\'", 1, 1},
        {"]", "unexpected char: ']'", 1, 1},   {"^", "unexpected char: '^'", 1, 1},
        // A slash that opens no comment.
        {"/", "unexpected char: '/'", 1, 1},   {"x / y", "unexpected char: '/'", 1, 3},
        // A byte outside ASCII ends an identifier and is then refused.
        {"ab\xc3\xa9", "unexpected char: 0xC3", 1, 3},
        {"x\1", "unexpected char: 0x01", 1, 2},
    });
    // Control codes other than tab, line feed and carriage return; DEL; bytes above 127.
    std::vector<BadCase> bytes;
    for (int code = 0; code < 256; ++code) {
        if (code == '\t' || code == '\n' || code == '\r' || (code >= 32 && code < 127)) continue;
        char message[32];
        std::snprintf(message, sizeof message, "unexpected char: 0x%02X", code);
        bytes.push_back({std::string(1, char(code)), message, 1, 1});
    }
    expectRefusals(bytes);
}

// Tokens are made one at a time: an error waits until its token is asked for, and the
// end of input answers every later call.
TEST(LexerStream, TokensOnDemandAndRepeatedEndOfInput) {
    std::istringstream input("x $");
    WEXLLexer lexer(input);
    lexer.setFilename("t.wexl");
    EXPECT_EQ(lexer.nextToken()->getText(), "x");
    EXPECT_THROW(lexer.nextToken(), antlr::TokenStreamRecognitionException);

    for (const std::string& text : {""s, "x"s, "x\n"s}) {
        std::istringstream in(text);
        WEXLLexer end(in);
        if (!text.empty()) end.nextToken();
        int line = text == "x\n" ? 2 : 1, column = text == "x" ? 2 : 1;
        for (int call = 0; call < 3; ++call) {
            antlr::RefToken t = end.nextToken();
            EXPECT_EQ(t->getType(), EOF_TYPE) << visible(text);
            EXPECT_EQ(t->getText(), "");
            EXPECT_EQ(t->getLine(), line) << visible(text);
            EXPECT_EQ(t->getColumn(), column) << visible(text);
        }
    }
}

// Letter case folds the ASCII way under whatever locale the caller has set. Under the
// Turkish ones the C library folds the capital I to a dotless i (or leaves it), and
// folds the dotted capital I (0xDD in ISO-8859-9) to a plain i.
TEST(LexerLocale, CaseFoldsAsAsciiUnderTurkishLocales) {
    TurkishLocales locales;
    for (const char* name : TurkishLocales::names()) {
        SCOPED_TRACE(name);
        ASSERT_NE(std::setlocale(LC_ALL, name), nullptr);
        ASSERT_NE(std::tolower('I'), 'i');
        expectTokens({
            {"VERSION FILE_I.X If.I", {{T::ID, "VERSION", 1, 1}, {T::ID, "FILE_I.X", 1, 9},
                                       {T::ID, "If.I", 1, 18}}},
            {"HEADER { I 1 }", {{T::LITERAL_header, "HEADER", 1, 1}, {T::LCURLY, "{", 1, 8},
                                {T::ID, "I", 1, 10}, {T::NUMBER, "1", 1, 12}, {T::RCURLY, "}", 1, 14}}},
        });
        // Refused where it stands, as under "C" (the runtime's text of the byte follows
        // the locale, so only the place is compared here).
        const wexltest::Failure f = wexltest::lexFailure("x\xdd");
        EXPECT_EQ(f.kind, "TokenStream");
        EXPECT_EQ(f.line, 1);
        EXPECT_EQ(f.column, 2);
    }
}

// The runtime counts lines in an int. Lexed from the given line on, an input gives
// its tokens up to the line feed that would begin the line past the largest, which
// is refused where it stands.
struct LastLineCase {
    std::string input;
    int firstLine;
    std::vector<wexltest::Token> tokens;
    int refusedColumn;  // 0: no refusal
};

TEST(LexerPositions, RefusesTheLinePastTheLargest) {
    const int last = INT_MAX;
    const std::string tooMany = "more than 2147483647 lines";
    const std::vector<LastLineCase> cases = {
        {"a\nb\nc", last - 1, {{T::ID, "a", last - 1, 1}, {T::ID, "b", last, 1}}, 2},
        {"x // note\ny", last, {{T::ID, "x", last, 1}}, 10},
        {"# note\n", last, {}, 7},
        {"/* a\nb */", last, {}, 5},
        {"/* a\nb\n*/", last - 1, {}, 2},
        {"\t\n", last, {}, 9},
        // A literal's line feeds are columns; the last line may run to the end of input.
        {"x \"a\nb\" y", last, {{T::ID, "x", last, 1}, {T::STRING_LITERAL, "a\nb", last, 3},
                              {T::ID, "y", last, 9}, {EOF_TYPE, "", last, 10}}, 0},
        {"\nz", last - 1, {{T::ID, "z", last, 1}, {EOF_TYPE, "", last, 2}}, 0},
    };
    for (const LastLineCase& c : cases) {
        SCOPED_TRACE("input: " + visible(c.input));
        std::istringstream in(c.input);
        WEXLLexer lexer(in);
        lexer.setFilename("t.wexl");
        lexer.setLine(c.firstLine);
        std::vector<wexltest::Token> tokens;
        const wexltest::Failure f = wexltest::failure([&] {
            for (;;) {
                antlr::RefToken t = lexer.nextToken();
                tokens.push_back({t->getType(), t->getText(), t->getLine(), t->getColumn()});
                if (t->getType() == EOF_TYPE) return;
            }
        });
        EXPECT_EQ(described(tokens), described(c.tokens));
        if (c.refusedColumn == 0) {
            EXPECT_FALSE(f.failed) << f.text;
            continue;
        }
        EXPECT_EQ(f.kind, "TokenStream");
        EXPECT_EQ(f.text, "t.wexl:2147483647:" + std::to_string(c.refusedColumn) + ": " + tooMany);
        EXPECT_EQ(f.line, last);
        EXPECT_EQ(f.column, c.refusedColumn);
    }
}
