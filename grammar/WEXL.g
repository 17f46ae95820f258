// WEXL: the description language of one game.
//
// The lexer comes first so that it defines the token numbering, which the parser
// imports. Lexer and parser make no Python call; the parser builds the statement tree.

header "pre_include_hpp" {
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "Statement.hpp"
#include "Release.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define WEXL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WEXL_ADDRESS_SANITIZER 1
#endif
#endif
}

options {
    language = "Cpp";
}

class WEXLLexer extends Lexer;

options {
    k = 3;
    exportVocab = WEXL;
    charVocabulary = '\3'..'\377';
    caseSensitive = false;
    caseSensitiveLiterals = false;
    testLiterals = false;
}

tokens {
    "header";
    "installer";
    "game";
    "if";
    "gamenote";
    "and";
    "or";
    "not";
    "true";
    "false";
    "contains";
    "run";
    "volumename";
    "exe_name";
    "shortcut";
}

{
public:
    // Exactly A to Z fold, whatever locale the calling thread has set: the runtime's
    // tolower would follow it, and under a Turkish one fold the capital I to a
    // dotless i, or the dotted capital I to a plain i.
    int toLower(int c) const
    {
        return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    }

    // The runtime counts lines in an int: the line feed that would begin the line
    // past the largest is refused, where it stands, rather than wrap the count.
    void newline()
    {
        if (getLine() == INT_MAX)
            throw antlr::RecognitionException("more than 2147483647 lines", getFilename(), getLine(),
                                              getColumn() - 1);
        CharScanner::newline();
    }
}

WS_
    :   ( ' '
        | '\t'
        | '\n' { newline(); }
        | '\r'
        )
        { $setType(antlr::Token::SKIP); }
    ;

SL_COMMENT
    :   "//" (~'\n')* '\n'
        { $setType(antlr::Token::SKIP); newline(); }
    ;

SH_COMMENT
    :   "#" (~'\n')* '\n'
        { $setType(antlr::Token::SKIP); newline(); }
    ;

ML_COMMENT
    :   "/*"
        (   options { generateAmbigWarnings = false; }
        :   { LA(2) != '/' }? '*'
        |   '\n' { newline(); }
        |   ~('*' | '\n')
        )*
        "*/"
        { $setType(antlr::Token::SKIP); }
    ;

LBRACE  : '(' ;
RBRACE  : ')' ;
LCURLY  : '{' ;
RCURLY  : '}' ;
TILDA   : '~' ;
BOR     : '|' ;
DOT     : '.' ;
LT_     : '<' ;
GT      : '>' ;
LE      : "<=" ;
GE      : ">=" ;
EQ      : "=" ;
REGEX   : "=~" ;
NE_COMP : "!=" ;

protected
DIGIT
    :   '0'..'9'
    ;

NUMBER
    :   ('-')? (DIGIT)+ ( DOT (DIGIT)+ )?
    ;

ID
    options {
        testLiterals = true;
        paraphrase = "an identifier";
    }
    :   ('_' | 'a'..'z') ('_' | 'a'..'z' | '0'..'9' | '.')*
    ;

protected
ESC
    options {
        paraphrase = "escape sequence";
    }
    :   '\\'!
        (   'n'
        |   'r'
        |   't'
        |   'b'
        |   'f'
        |   '"'
        |   '\''
        |   '\\'
        |   '0'..'3'
            (   options { warnWhenFollowAmbig = false; }
            :   DIGIT
                (   options { warnWhenFollowAmbig = false; }
                :   DIGIT
                )?
            )?
        |   '4'..'7'
            (   options { warnWhenFollowAmbig = false; }
            :   DIGIT
            )?
        )
    ;

CHAR_LITERAL
    options {
        paraphrase = "a character literal";
    }
    :   '\''! ( ESC | ~('\'' | '\\') ) '\''!
    ;

STRING_LITERAL
    options {
        paraphrase = "a string literal";
    }
    :   '"'! ( ESC | ~('"' | '\\') )* '"'!
    ;

EXPANSION_LITERAL
    options {
        paraphrase = "a shell expansion";
    }
    :   '`'! ( ESC | ~('\\' | '`') )* '`'!
    ;


class WEXLParser extends Parser;

options {
    k = 3;
    importVocab = WEXL;
    buildAST = false;
    defaultErrorHandler = false;
}

{
public:
    // If blocks and parentheses together nest no deeper than this, so that no file
    // can exhaust the stack of the parser or of the conversion.
    static const int maxNesting = 1000;

private:
    // Levels of if blocks and parentheses open at the current token, and of if
    // blocks alone.
    int nesting = 0;
    int ifNesting = 0;

    // The calling thread may have a much smaller stack than those levels need, so a
    // level is also refused when the stack has too little room left for it. What a
    // level keeps free: below its own frame, room for one more level, the lexer and
    // the throw of a refusal; and for each if block open, what the walks over the
    // finished tree (conversion, release) take, since they recurse once per if
    // block, starting from about where the parse started. Sized from the frames of
    // each build, with a margin; the sanitizer's frames are several times larger.
    // Should a level of the parser or of those walks grow, these must follow.
#ifdef WEXL_ADDRESS_SANITIZER
    static const std::size_t stackReserve = 32 * 1024;
    static const std::size_t stackPerIfBlock = 2048;
#else
    static const std::size_t stackReserve = 16 * 1024;
    static const std::size_t stackPerIfBlock = 384;
#endif

    // Measured at the first level: the address of its frame, and the lowest address
    // of the thread's stack, or 0 when that is unknown and only the count applies.
    bool stackMeasured = false;
    std::uintptr_t stackStart = 0;
    std::uintptr_t stackEnd = 0;

    void enterNesting(const antlr::RefToken& opener, bool ifBlock)
    {
        if (++nesting > maxNesting)
            throw antlr::RecognitionException(
                "more than " + std::to_string(maxNesting) + " levels of if blocks and parentheses",
                getFilename(), opener->getLine(), opener->getColumn());
        if (ifBlock) ++ifNesting;
        if (!stackHasRoom())
            throw antlr::RecognitionException(
                "too little stack left for another level of if blocks and parentheses",
                getFilename(), opener->getLine(), opener->getColumn());
    }

    void leaveNesting(bool ifBlock)
    {
        --nesting;
        if (ifBlock) --ifNesting;
    }

    bool stackHasRoom()
    {
        const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        if (!stackMeasured) {
            stackMeasured = true;
            stackStart = here;
            stackEnd = lowestStackAddress(here);
        }
        if (!stackEnd) return true;
        const std::uintptr_t parse = stackStart > here ? stackStart - here : 0;
        const std::uintptr_t walks = std::uintptr_t(ifNesting) * stackPerIfBlock;
        return stackStart - stackEnd >= std::max(parse, walks) + stackReserve;
    }

    // The lowest address of the calling thread's stack; 0 when it cannot be told, or
    // when the parse does not run on that stack (one the caller made itself).
    static std::uintptr_t lowestStackAddress(std::uintptr_t here)
    {
        // For the main thread the C library reads /proc/self/maps to answer, which
        // takes longer than parsing a small file. So the main thread's answer is kept
        // for the process, and used again for a parse on that stack while the stack's
        // size limit stays as it was. Only the main thread stores it, and no other
        // thread's frame lies inside it, so a torn read matches nothing.
        static std::atomic<std::uintptr_t> mainEnd(0), mainTop(0), mainLimit(0);
        const std::uintptr_t limit = stackSizeLimit();
        if (here > mainEnd.load(std::memory_order_relaxed) && here <= mainTop.load(std::memory_order_relaxed)
            && limit == mainLimit.load(std::memory_order_relaxed))
            return mainEnd.load(std::memory_order_relaxed);

        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
        void* lowest = nullptr;
        std::size_t size = 0;
        const bool known = pthread_attr_getstack(&attributes, &lowest, &size) == 0;
        pthread_attr_destroy(&attributes);
        const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(lowest);
        if (!known || here <= end || here - end > size) return 0;
        if (getpid() == syscall(SYS_gettid)) {
            mainLimit.store(limit, std::memory_order_relaxed);
            mainEnd.store(end, std::memory_order_relaxed);
            mainTop.store(end + size, std::memory_order_relaxed);
        }
        return end;
    }

    static std::uintptr_t stackSizeLimit()
    {
        struct rlimit limit;
        if (getrlimit(RLIMIT_STACK, &limit) != 0) return 0;
        return limit.rlim_cur < UINTPTR_MAX ? std::uintptr_t(limit.rlim_cur) : UINTPTR_MAX;
    }

    // Neither line may depend on a condition, and the tree has no way to express that.
    void refuseInsideIf(WEXL::File* file, const antlr::RefToken& keyword)
    {
        if (!file)
            throw antlr::RecognitionException(
                std::string(tokenNames[keyword->getType()]) + " lines are not allowed inside an if block",
                getFilename(), keyword->getLine(), keyword->getColumn());
    }
}

wexlfile returns [WEXL::File* result = 0]
{
    WEXL::Owned<WEXL::File> file(new WEXL::File);
    WEXL::DefineStatement* d = 0;
    WEXL::Statement* s = 0;
}
    :   "header" LCURLY
        (   d=defline
            {
                WEXL::Owned<WEXL::DefineStatement> definition(d);
                file->header[definition->name] = std::move(definition->value);
            }
        )*
        RCURLY
        "game" name:STRING_LITERAL LCURLY
        { file->header["name"] = name->getText(); }
        ( s=statement[file.get()] { if (s) WEXL::append(file->general, s); } )*
        "installer" LCURLY
        ( s=statement[file.get()] { if (s) WEXL::append(file->installer, s); } )*
        RCURLY
        "run" LCURLY
        ( s=statement[file.get()] { if (s) WEXL::append(file->run, s); } )*
        RCURLY
        RCURLY
        EOF
        { result = file.release(); }
    ;

defline returns [WEXL::DefineStatement* result = 0]
{
    std::string value;
}
    :   id:ID value=gconst
        {
            result = new WEXL::DefineStatement("", id->getText(), std::move(value));
            result->setLine(id->getLine());
        }
    ;

statement[WEXL::File* f] returns [WEXL::Statement* result = 0]
    :   result=ifstatement
    |   result=gamenote
    |   volume_line[f]
    |   exe_line[f]
    |   result=shortcutprop
    |   result=defline
    ;

gconst returns [std::string text]
    :   "true"                  { text = "true"; }
    |   "false"                 { text = "false"; }
    |   n:NUMBER                { text = n->getText(); }
    |   i:ID                    { text = i->getText(); }
    |   c:CHAR_LITERAL          { text = c->getText(); }
    |   s:STRING_LITERAL        { text = s->getText(); }
    |   EXPANSION_LITERAL       { text = ""; }
    ;

gamenote returns [WEXL::GameNoteStatement* result = 0]
{
    std::string note;
}
    :   "gamenote" note=gconst
        { result = new WEXL::GameNoteStatement(std::move(note)); }
    ;

exe_line[WEXL::File* f]
{
    std::string name;
}
    :   keyword:"exe_name"
        { refuseInsideIf(f, keyword); }
        name=gconst
        { f->exe = std::move(name); }
    ;

volume_line[WEXL::File* f]
{
    std::string name;
}
    :   keyword:"volumename"
        { refuseInsideIf(f, keyword); }
        name=gconst
        { f->volume.push_back(std::move(name)); }
    ;

shortcutprop returns [WEXL::ShortcutStatement* result = 0]
{
    std::string first, second, third;
}
    :   "shortcut" first=gconst second=gconst third=gconst
        { result = new WEXL::ShortcutStatement(std::move(first), std::move(second), std::move(third)); }
    ;

ifstatement returns [WEXL::ConditionalStatement* result = 0]
{
    std::vector<WEXL::Conditional*> conditions;
    WEXL::ReleaseLeft<WEXL::Conditional> conditionsGuard(conditions);
    std::vector<WEXL::Statement*> block;
    WEXL::ReleaseLeft<WEXL::Statement> blockGuard(block);
    WEXL::Statement* s = 0;
}
    :   keyword:"if"
        { enterNesting(keyword, true); }
        relationalExpression[conditions]
        LCURLY
        ( s=statement[0] { if (s) WEXL::append(block, s); } )*
        RCURLY
        {
            leaveNesting(true);
            result = new WEXL::ConditionalStatement(std::move(conditions), std::move(block));
            conditions.clear();
            block.clear();
            result->setLine(keyword->getLine());
        }
    ;

relationalExpression[std::vector<WEXL::Conditional*>& items]
    :   relationalORExpression[items]
    ;

relationalORExpression[std::vector<WEXL::Conditional*>& items]
    :   relationalANDExpression[items]
        (   "or" relationalANDExpression[items]
            { WEXL::append(items, new WEXL::Conditional(WEXL::Conditional::Or)); }
        )*
    ;

relationalANDExpression[std::vector<WEXL::Conditional*>& items]
    :   relationalNOTExpression[items]
        (   "and" relationalNOTExpression[items]
            { WEXL::append(items, new WEXL::Conditional(WEXL::Conditional::And)); }
        )*
    ;

// A negation follows the items of the condition it negates, as "and" and "or" do.
relationalNOTExpression[std::vector<WEXL::Conditional*>& items]
    :   "not" primaryRelationalExpression[items]
        { WEXL::append(items, new WEXL::Conditional(WEXL::Conditional::Not)); }
    |   primaryRelationalExpression[items]
    ;

primaryRelationalExpression[std::vector<WEXL::Conditional*>& items]
{
    std::string left, op, right;
}
    :   left=gconst op=goperator right=gconst
        { WEXL::append(items, new WEXL::Conditional(std::move(left), std::move(op), std::move(right))); }
    |   "true"
        { WEXL::append(items, new WEXL::Conditional(WEXL::Conditional::True)); }
    |   "false"
        { WEXL::append(items, new WEXL::Conditional(WEXL::Conditional::False)); }
    |   open:LBRACE
        {
            enterNesting(open, false);
            WEXL::append(items, new WEXL::Conditional(WEXL::Conditional::OpenParen));
        }
        relationalExpression[items]
        RBRACE
        {
            leaveNesting(false);
            WEXL::append(items, new WEXL::Conditional(WEXL::Conditional::CloseParen));
        }
    ;

goperator returns [std::string text]
    :   LT_         { text = "<"; }
    |   GT          { text = ">"; }
    |   LE          { text = "<="; }
    |   GE          { text = ">="; }
    |   EQ          { text = "="; }
    |   NE_COMP     { text = "!="; }
    |   "contains"  { text = "contains"; }
    |   REGEX       { text = "=~"; }
    ;
