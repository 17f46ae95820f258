// Runs the front end over text held in memory, for the tests.
#ifndef WEXL_TESTS_FRONT_END_HPP
#define WEXL_TESTS_FRONT_END_HPP

#include <sstream>
#include <string>
#include <vector>

#include <antlr/ANTLRException.hpp>
#include <antlr/MismatchedCharException.hpp>
#include <antlr/MismatchedTokenException.hpp>
#include <antlr/NoViableAltException.hpp>
#include <antlr/NoViableAltForCharException.hpp>
#include <antlr/RecognitionException.hpp>
#include <antlr/TokenStreamRecognitionException.hpp>

#include "Release.hpp"
#include "Statement.hpp"
#include "WEXLLexer.hpp"
#include "WEXLParser.hpp"

namespace wexltest {

struct Token {
    int type;
    std::string text;
    int line;
    int column;
};

// Every token up to and including the end of input; a lexical error propagates.
inline std::vector<Token> lex(const std::string& input, const std::string& filename = "t.wexl") {
    std::istringstream stream(input);
    WEXLLexer lexer(stream);
    lexer.setFilename(filename);
    std::vector<Token> tokens;
    for (;;) {
        antlr::RefToken t = lexer.nextToken();
        tokens.push_back({t->getType(), t->getText(), t->getLine(), t->getColumn()});
        if (t->getType() == antlr::Token::EOF_TYPE) return tokens;
    }
}

// The tree of a whole file; a lexical or syntax error propagates.
inline WEXL::Owned<WEXL::File> parse(const std::string& input, const std::string& filename = "t.wexl") {
    std::istringstream stream(input);
    WEXLLexer lexer(stream);
    lexer.setFilename(filename);
    WEXLParser parser(lexer);
    parser.setFilename(filename);
    return WEXL::Owned<WEXL::File>(parser.wexlfile());
}

// What an error says, as the module would report it.
struct Failure {
    bool failed = false;
    std::string text;     // toString(), as the module writes it
    int line = -1;
    int column = -1;
    std::string kind;     // "NoViableAlt", "MismatchedToken", "TokenStream", "Recognition", ...
};

// Both kinds of exception answer the same questions, through no common base.
template <class Exception> Failure describe(const Exception& e, const char* kind) {
    Failure f;
    f.failed = true;
    f.text = e.toString();
    f.line = e.getLine();
    f.column = e.getColumn();
    f.kind = kind;
    return f;
}

template <class Run> Failure failure(Run run) {
    try {
        run();
    } catch (antlr::TokenStreamRecognitionException& e) {
        return describe(e, "TokenStream");
    } catch (antlr::NoViableAltException& e) {
        return describe(e, "NoViableAlt");
    } catch (antlr::MismatchedTokenException& e) {
        return describe(e, "MismatchedToken");
    } catch (antlr::RecognitionException& e) {
        return describe(e, "Recognition");
    }
    return Failure();
}

inline Failure lexFailure(const std::string& input) {
    return failure([&] { lex(input); });
}

inline Failure parseFailure(const std::string& input) {
    return failure([&] { parse(input); });
}

}  // namespace wexltest

#endif
