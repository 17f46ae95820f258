"""A 200 MB WEXL file through one interpreter and one build of the module.

The file is written into a temporary directory and removed afterwards. A child
process of the given interpreter loads it, optionally with its address space
limited so that it must run out. The load must give the complete result, or fail
with MemoryError and at most the one message "exception: std::bad_alloc"; the
child must not crash, and a small file must load normally afterwards.

usage: large_input.py INTERPRETER MODULE.so [--address-space-mb N]
"""
import ast
import os
import shutil
import subprocess
import sys
import tempfile
import time

SIZE = 200 * 1000 * 1000
SECTIONS = ('general', 'installer', 'run')
NOTE = 'Insert the disk and keep the manual at hand: the game asks for a word from it.'
MARK = '--- loading the large file\n'

SMALL = 'header { version 1 }\ngame "Small" {\n    gamenote "after"\n    installer { }\n    run { }\n}\n'
SMALL_RESULT = {
    'header': {'version': '1', 'name': 'Small'},
    'game': {'installer': [], 'run': [], 'general': [['gamenote', 'after']], 'exe': '', 'volume': []},
}


def part(i, general):
    """The text of one part of the game, four statements (and in the general block
    a volume name), and the form of its last statement given the line it starts at."""
    lines = ['gamenote "Part %d. %s"' % (i, NOTE),
             'shortcut "Play part %d" part%d.exe "Starts part %d in a window"' % (i, i, i),
             'savedir%d "C:/Saves/Part%d"' % (i, i),
             'if version >= %d and (region = "EU" or not cdrom contains \'X\') {' % i,
             '    patch%d `patch -p1 < fix%d.diff`' % (i, i),
             '    if false { memory 640 }',
             '}']
    if general:
        lines.append('volumename "DISK%d"' % i)
    last = lambda line: [
        'if', [[7, 'version', '>=', str(i)], [5], [7, 'region', '=', 'EU'],
               [7, 'cdrom', 'contains', 'X'], [4], [3], [6], [2]],
        [['set', '', 'patch%d' % i, '', line + 4],
         ['if', [[0]], [['set', '', 'memory', '640', line + 5]], line + 5]],
        line + 3]
    return ''.join('    %s\n' % line for line in lines), last


class Writer(object):
    """Writes text in large pieces and knows the line the next text starts at."""

    def __init__(self, out):
        self.out, self.line, self.pending = out, 1, []

    def add(self, text):
        self.pending.append(text)
        self.line += text.count('\n')
        if len(self.pending) == 1000:
            self.flush()

    def flush(self):
        self.out.write(''.join(self.pending))
        self.pending = []


def write_large_file(path):
    """Writes about SIZE bytes, spread over the three blocks; returns the summary
    that the child must report for it."""
    typical = 123456
    parts = SIZE // (len(part(typical, True)[0]) + 2 * len(part(typical, False)[0]))
    expected = {'header': {'version': '3', 'author': 'The WEXL team', 'name': 'Large'},
                'exe': 'large.exe', 'volumes': parts, 'last volume': 'DISK%d' % (parts - 1),
                'sizes': [4 * parts] * 3, 'last': []}
    with open(path, 'wb') as out:
        writer = Writer(out)
        writer.add('header {\n    version 3\n    author "The WEXL team"\n}\n'
                   'game "Large" {\n    exe_name large.exe\n')
        for section in SECTIONS:
            if section != 'general':
                writer.add('    %s {\n' % section)
            for i in range(parts):
                start = writer.line
                text, last = part(i, section == 'general')
                writer.add(text)
            expected['last'].append(last(start))
            if section != 'general':
                writer.add('    }\n')
        writer.add('}\n')
        writer.flush()
    return expected


def summary(result):
    game = result['game']
    return {'header': result['header'], 'exe': game['exe'], 'volumes': len(game['volume']),
            'last volume': game['volume'][-1], 'sizes': [len(game[s]) for s in SECTIONS],
            'last': [game[s][-1] for s in SECTIONS]}


def child(module_path, large, small, address_space_mb):
    """Runs in the interpreter under test; reports on stdout, one line a load."""
    import imp
    import resource
    name = os.path.splitext(os.path.basename(module_path))[0]
    wexl = imp.load_dynamic(name, module_path)
    if address_space_mb:
        limit = address_space_mb * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    sys.stderr.write(MARK)
    sys.stderr.flush()
    started = time.time()
    try:
        report = ('parsed', summary(wexl.load(large)))
    except MemoryError as e:
        report = ('refused', str(e))
    print repr(report + (time.time() - started,))
    print repr(wexl.load(small))
    sys.stdout.flush()
    os._exit(0)  # the result of the large file needs no freeing


def run_child(interpreter, script, arguments, environment=None):
    """Runs the child of `script` in the interpreter under test and shows what it
    wrote; once it has ended normally, returns its reports, one a line, and what it
    wrote to stderr after MARK."""
    process = subprocess.Popen([interpreter, os.path.abspath(script), '--child'] + arguments,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)
    out, err = process.communicate()
    sys.stdout.write(out)
    sys.stdout.write(err)
    assert process.returncode == 0, 'the child ended with %d' % process.returncode
    return [ast.literal_eval(line) for line in out.splitlines()], err.split(MARK, 1)[1]


def main(interpreter, module_path, address_space_mb):
    directory = tempfile.mkdtemp(prefix='wexl-large-')
    try:
        large = os.path.join(directory, 'large.wexl')
        small = os.path.join(directory, 'small.wexl')
        expected = write_large_file(large)
        with open(small, 'wb') as out:
            out.write(SMALL)
        size = os.path.getsize(large)
        reports, messages = run_child(interpreter, __file__,
                                      [module_path, large, small, str(address_space_mb)])
    finally:
        shutil.rmtree(directory)

    (outcome, detail, seconds), small_result = reports
    print '%s: %.0f MB %s in %.1f s' % (os.path.basename(module_path), size / 1e6, outcome, seconds)
    if outcome == 'parsed':
        assert not address_space_mb, 'the file fitted into the limited address space'
        assert detail == expected, 'incomplete result: %r' % (detail,)
        assert messages == '', messages
    else:
        # A shortage in the parse writes its message; one in the conversion raises
        # the interpreter's own MemoryError without one.
        assert (messages, detail) in [('exception: std::bad_alloc\n', 'exception: std::bad_alloc'),
                                      ('', '')], (messages, detail)
    assert small_result == SMALL_RESULT, small_result


if __name__ == '__main__':
    if sys.argv[1:2] == ['--child']:
        child(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    arguments = sys.argv[1:]
    limit = 0
    if len(arguments) == 4 and arguments[2] == '--address-space-mb':
        limit = int(arguments.pop())
        arguments.pop()
    if len(arguments) != 2:
        sys.exit(__doc__.strip())
    main(arguments[0], arguments[1], limit)
