"""The Python tests' capture of file descriptor 2, where the module's std::cerr
writes: sys.stderr is not involved, so only a redirection of the descriptor sees
the module's messages."""
import contextlib
import os
import tempfile


@contextlib.contextmanager
def captured_fd2(into):
    """Collects what is written to the process's file descriptor 2 inside the block
    into the list `into`."""
    with tempfile.TemporaryFile() as sink:
        saved = os.dup(2)
        os.dup2(sink.fileno(), 2)
        try:
            yield
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            sink.seek(0)
            into.append(sink.read())
