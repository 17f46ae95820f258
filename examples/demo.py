"""Loads a WEXL file with the module and prints the dict it returns.

usage: python2.7 demo.py MODULE.so FILE.wexl
"""
import imp
import pprint
import sys


def main(module_path, wexl_path):
    # The module answers to any of its six names; take the generic one.
    wexl_parser = imp.load_dynamic("wexl_parser", module_path)
    pprint.pprint(wexl_parser.load(wexl_path))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    main(sys.argv[1], sys.argv[2])
