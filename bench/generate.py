"""Writes a WEXL file of about a given size and the same content as JSON.

usage: python2.7 generate.py BYTES OUT.wexl OUT.json

The content is what a large game description holds: header definitions, general
definitions, game notes, shortcuts, exe and volume lines, comments of the three
kinds and nested if statements with compound conditions, in the general part and
in the installer and run blocks. Each statement is written as WEXL text and, at the
same time, as the Python form that wexl_load gives for it, so the JSON file holds
exactly the dict that loading the WEXL file returns. The output depends only on
the size: the random choices start from a fixed seed.
"""
import json
import random
import sys

WORDS = ("castle shadow dragon quest tower knight forest river crystal ember storm iron "
         "silver night raven frost valley temple ruins mirror").split()
SETTINGS = ("installdir savedir memory windowed speed sound music drive patch config "
            "language difficulty resolution copy fullscreen joystick").split()
VARIABLES = "version region cdrom os memory drive language sound arch".split()
OPERATORS = ("=", "!=", "<", ">", "<=", ">=", "contains", "=~")

# How the body of a file divides between its parts, after the header.
HEADER_SHARE = 0.03
GENERAL_SHARE = 0.45
INSTALLER_SHARE = 0.30


class Writer(object):
    """Collects the lines of the WEXL file and knows the number of the next one."""

    def __init__(self):
        self.lines = []
        self.size = 0

    def line_number(self):
        return len(self.lines) + 1

    def write(self, depth, text):
        line = "    " * depth + text
        self.lines.append(line)
        self.size += len(line) + 1


class Content(object):
    """Random constants, each as WEXL source text and as the text the parser keeps."""

    def __init__(self, seed):
        self.random = random.Random(seed)

    def word(self):
        return self.random.choice(WORDS)

    def name(self):
        return "%s_%s" % (self.word(), self.word())

    def constant(self):
        r = self.random.random()
        if r < 0.30:
            text = "%s %s of the %s" % (self.word().capitalize(), self.word(), self.word())
            return '"%s"' % text, text
        if r < 0.42:
            # Escapes keep the character after the backslash.
            path = "C:\\Games\\%s\\%s.dat" % (self.word().capitalize(), self.word())
            return '"%s"' % path.replace("\\", "\\\\"), path
        if r < 0.60:
            number = str(self.random.randint(-100, 100000))
            return number, number
        if r < 0.66:
            number = "%d.%d" % (self.random.randint(0, 99), self.random.randint(0, 99))
            return number, number
        if r < 0.80:
            name = "%s.%s" % (self.word(), self.random.choice(("exe", "dat", "cfg")))
            return name, name
        if r < 0.86:
            return self.random.choice((("true", "true"), ("TRUE", "true"), ("False", "false")))
        if r < 0.93:
            letter = self.random.choice("CDEFGH")
            return "'%s'" % letter, letter
        # The shell expansion is kept as the empty string.
        return "`ls %s`" % self.word(), ""

    def comparison(self):
        left = self.random.choice(VARIABLES)
        op = self.random.choice(OPERATORS)
        source, right = self.constant()
        return "%s %s %s" % (left, op, source), [[7, left, op, right]]

    def condition(self, depth=0):
        """A compound condition: its WEXL text, its items in postfix order, and
        "or", "and" or None for the operator that joins it at its top level."""
        r = self.random.random()
        if depth >= 2 or r < 0.35:
            text, items = self.comparison()
            return text, items, None
        if r < 0.50:
            inner, items, _ = self.condition(depth + 1)
            return "(%s)" % inner, [[5]] + items + [[6]], None
        if r < 0.60:
            inner, items = self.comparison()
            return "not %s" % inner, items + [[4]], None
        if r < 0.65:
            return self.random.choice((("true", [[1]], None), ("false", [[0]], None)))
        word, code = self.random.choice((("and", 2), ("or", 3)))
        left = self.condition(depth + 1)
        right = self.condition(depth + 1)
        # "and" binds tighter than "or" and both group from the left, so some sides
        # need parentheses to keep the tree that the items describe.
        if word == "and" and left[2] == "or":
            left = self.parenthesized(left)
        if right[2] == "or" or (word == "and" and right[2] == "and"):
            right = self.parenthesized(right)
        return "%s %s %s" % (left[0], word, right[0]), left[1] + right[1] + [[code]], word

    @staticmethod
    def parenthesized(condition):
        text, items, _ = condition
        return "(%s)" % text, [[5]] + items + [[6]], None


class Generator(object):
    def __init__(self, seed):
        self.out = Writer()
        self.content = Content(seed)
        self.random = self.content.random
        self.exe = ""
        self.volume = []

    def comment(self, depth):
        r = self.random.random()
        words = " ".join(self.content.word() for _ in range(self.random.randint(3, 9)))
        if r < 0.5:
            self.out.write(depth, "// " + words)
        elif r < 0.8:
            self.out.write(depth, "# " + words)
        else:
            self.out.write(depth, "/* " + words)
            self.out.write(depth, "   " + words + " */")

    def definition(self, depth):
        name = self.random.choice(SETTINGS)
        source, value = self.content.constant()
        line = self.out.line_number()
        self.out.write(depth, "%s %s" % (name, source))
        return ["set", "", name, value, line]

    def statement(self, depth, top_level):
        """Writes one statement or comment; returns its Python form, or None."""
        r = self.random.random()
        if r < 0.12:
            self.comment(depth)
            return None
        if r < 0.50:
            return self.definition(depth)
        if r < 0.60:
            source, note = self.content.constant()
            self.out.write(depth, "gamenote %s" % source)
            return ["gamenote", note]
        if r < 0.68:
            texts = [self.content.constant() for _ in range(3)]
            self.out.write(depth, "shortcut " + " ".join(t[0] for t in texts))
            return ["shortcut"] + [t[1] for t in texts]
        if r < 0.73 and top_level:
            source, value = self.content.constant()
            if self.random.random() < 0.3:
                self.out.write(depth, "exe_name %s" % source)
                self.exe = value
            else:
                self.out.write(depth, "volumename %s" % source)
                self.volume.append(value)
            return None
        if r >= 0.73 and depth < 5:
            return self.if_statement(depth)
        return self.definition(depth)

    def if_statement(self, depth):
        text, items, _ = self.content.condition()
        line = self.out.line_number()
        self.out.write(depth, "if %s {" % text)
        block = []
        for _ in range(self.random.randint(1, 4)):
            form = self.statement(depth + 1, False)
            if form is not None:
                block.append(form)
        self.out.write(depth, "}")
        return ["if", items, block, line]

    def block(self, depth, until):
        statements = []
        while self.out.size < until:
            form = self.statement(depth, True)
            if form is not None:
                statements.append(form)
        return statements

    def file(self, size):
        out = self.out
        header = {}
        out.write(0, "// A generated game description for the benchmark.")
        out.write(0, "header {")
        while out.size < size * HEADER_SHARE:
            name = "%s_%d" % (self.content.word(), self.random.randint(0, 999))
            source, value = self.content.constant()
            out.write(1, "%s %s" % (name, source))
            header[name] = value
        out.write(0, "}")
        game = "The %s of %s" % (self.content.word().capitalize(), self.content.word().capitalize())
        header["name"] = game
        out.write(0, 'game "%s" {' % game)
        general = self.block(1, size * (HEADER_SHARE + GENERAL_SHARE))
        out.write(1, "installer {")
        installer = self.block(2, size * (HEADER_SHARE + GENERAL_SHARE + INSTALLER_SHARE))
        out.write(1, "}")
        out.write(1, "run {")
        run = self.block(2, size - 8)
        out.write(1, "}")
        out.write(0, "}")
        return {
            "header": header,
            "game": {"general": general, "installer": installer, "run": run,
                     "exe": self.exe, "volume": self.volume},
        }


def main(size, wexl_path, json_path):
    generator = Generator(seed=size)
    result = generator.file(size)
    with open(wexl_path, "w") as wexl:
        wexl.write("\n".join(generator.out.lines) + "\n")
    with open(json_path, "w") as out:
        json.dump(result, out)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__.strip())
    main(int(sys.argv[1]), sys.argv[2], sys.argv[3])
