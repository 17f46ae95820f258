"""A parse that fills the whole address space, in a real interpreter.

The child's C library is told to give every allocation a mapping of its own
(glibc.malloc.mmap_threshold=0), and its address space is limited to a little more
than it uses before the call. Once the space is full, no allocation of any size
succeeds: not the next block of the parse, and not the thread-local data that the
C++ runtime allocates for its exception state when a thread first uses it. The
call must end in MemoryError with its one message, where the C library would
otherwise abort the process ("cannot allocate memory for thread-local data"), and
a small file must load normally afterwards.

usage: memory_exhausted.py INTERPRETER MODULE.so
"""
import os
import resource
import shutil
import sys
import tempfile

from large_input import MARK, SMALL, SMALL_RESULT, run_child

ROOM_MB = 32  # above what the child uses before the call

# Three definitions in each block of a tree of if blocks three wide and nine deep
# (0.6 MB): every token and node is a small block and no vector grows past four
# entries, so the first allocation to fail is a small one. At a page each, the
# tree needs more than ten times the room.
WIDTH, DEPTH = 3, 9


def write_tree(out):
    def block(depth, indent):
        if depth == 0:
            out.write(''.join('%sd%d %d\n' % (indent, i, i) for i in range(WIDTH)))
            return
        for i in range(WIDTH):
            out.write('%sif level%d = %d {\n' % (indent, depth, i))
            block(depth - 1, indent + '  ')
            out.write('%s}\n' % indent)
    out.write('header { version 1 }\ngame "Tree" {\n')
    block(DEPTH, '  ')
    out.write('  installer { }\n  run { }\n}\n')


def address_space():
    with open('/proc/self/status') as status:
        for line in status:
            if line.startswith('VmSize:'):
                return int(line.split()[1]) * 1024


def child(module_path, tree, small):
    """Runs in the interpreter under test; reports on stdout, one line a load."""
    import imp
    name = os.path.splitext(os.path.basename(module_path))[0]
    wexl = imp.load_dynamic(name, module_path)
    sys.stderr.write(MARK)
    sys.stderr.flush()
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + ROOM_MB * 1024 * 1024,
                                            resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        report = ('parsed', None)
        wexl.load(tree)
    except MemoryError as e:
        report = ('refused', str(e))
    print repr(report)
    print repr(wexl.load(small))
    sys.stdout.flush()
    os._exit(0)


def main(interpreter, module_path):
    directory = tempfile.mkdtemp(prefix='wexl-exhausted-')
    try:
        tree = os.path.join(directory, 'tree.wexl')
        small = os.path.join(directory, 'small.wexl')
        with open(tree, 'wb') as out:
            write_tree(out)
        with open(small, 'wb') as out:
            out.write(SMALL)
        tunables = 'glibc.malloc.mmap_threshold=0'
        if os.environ.get('GLIBC_TUNABLES'):
            tunables = os.environ['GLIBC_TUNABLES'] + ':' + tunables
        reports, messages = run_child(interpreter, __file__, [module_path, tree, small],
                                      dict(os.environ, GLIBC_TUNABLES=tunables))
    finally:
        shutil.rmtree(directory)

    outcome, small_result = reports
    assert outcome == ('refused', 'exception: std::bad_alloc'), outcome
    assert messages == 'exception: std::bad_alloc\n', messages
    assert small_result == SMALL_RESULT, small_result
    print '%s: refused the tree with MemoryError' % os.path.basename(module_path)


if __name__ == '__main__':
    if sys.argv[1:2] == ['--child']:
        child(*sys.argv[2:5])
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    main(sys.argv[1], sys.argv[2])
