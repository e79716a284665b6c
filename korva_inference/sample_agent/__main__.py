"""Copy the sample agent, with its ONNX models, into a new folder.

    python -m korva_inference.sample_agent NEW_FOLDER
"""
import sys

from korva_inference.sample_agent import copy_to


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1 or argv[0].startswith("-"):
        print("usage: " + __doc__.split("\n\n")[1].strip(), file=sys.stderr)
        return 2
    try:
        copy_to(argv[0])
    except OSError as exc:
        print(f"sample_agent: error: {exc}", file=sys.stderr)
        return 1
    print(f"copied the sample agent into {argv[0]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
