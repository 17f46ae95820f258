// The statement tree: what one parse of a WEXL file yields, on its way to Python.
#ifndef WEXL_TREE_STATEMENT_HPP
#define WEXL_TREE_STATEMENT_HPP

#include <map>
#include <string>
#include <utility>
#include <vector>

// The tree only declares its Python conversion; the bodies live with the module,
// so the front end itself needs no interpreter headers.
struct _object;
typedef struct _object PyObject;

namespace WEXL {

class Conditional;

// A node owns nothing it points to (see Release.hpp), so a copy would share the
// subtree below it and free it twice: nodes are never copied.
class Statement {
public:
    // What getType gives for each kind of statement.
    enum Type {
        GameNoteType = 0,
        DefineType = 1,
        ShortcutType = 2,
        ConditionalType = 3
    };

    virtual PyObject* dumpPython() = 0;
    virtual ~Statement() {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void setLine(int line) { lineNumber = line; }
    int getLine() const { return lineNumber; }
    int getType() const { return typeCode; }

protected:
    explicit Statement(Type type) : lineNumber(0), typeCode(type) {}

    int lineNumber;
    int typeCode;
};

class GameNoteStatement : public Statement {
public:
    explicit GameNoteStatement(std::string note) : Statement(GameNoteType), note(std::move(note)) {}
    PyObject* dumpPython() override;
    std::string getNote() const { return note; }

    std::string note;
};

class DefineStatement : public Statement {
public:
    // The leading string comes first here but is declared last below.
    DefineStatement(std::string first, std::string name, std::string value)
        : Statement(DefineType), name(std::move(name)), value(std::move(value)), first(std::move(first)) {}
    PyObject* dumpPython() override;

    std::string name;
    std::string value;
    std::string first;
};

class ShortcutStatement : public Statement {
public:
    ShortcutStatement(std::string first, std::string second, std::string third)
        : Statement(ShortcutType), first(std::move(first)), second(std::move(second)), third(std::move(third)) {}
    PyObject* dumpPython() override;

    std::string first;
    std::string second;
    std::string third;
};

class ConditionalStatement : public Statement {
public:
    ConditionalStatement(std::vector<Conditional*> conditions, std::vector<Statement*> block)
        : Statement(ConditionalType), conditions(std::move(conditions)), block(std::move(block)) {}
    PyObject* dumpPython() override;
    std::vector<Statement*>& getSubblock() { return block; }

    std::vector<Conditional*> conditions;
    std::vector<Statement*> block;
};

// One item of a condition in postfix order.
class Conditional {
public:
    enum Type {
        False = 0,
        True = 1,
        And = 2,
        Or = 3,
        Not = 4,
        OpenParen = 5,
        CloseParen = 6,
        Comparison = 7
    };

    explicit Conditional(Type code) : code(code) {}
    Conditional(std::string left, std::string op, std::string right)
        : code(Comparison), op(std::move(op)) { operands[0] = std::move(left); operands[1] = std::move(right); }
    Conditional(const Conditional&) = delete;
    Conditional& operator=(const Conditional&) = delete;
    PyObject* dumpPython();

    Type code;
    std::string operands[2];
    std::string op;
};

class File {
public:
    File() {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    PyObject* dumpPython();

    std::map<std::string, std::string> header;
    std::vector<Statement*> installer;
    std::vector<Statement*> run;
    std::vector<Statement*> general;
    std::string exe;
    std::vector<std::string> volume;
};

}  // namespace WEXL

#endif
