"""Entry point kept for a checkout: the same as `python -m korva_inference.check`."""
import sys

from korva_inference.check import main

if __name__ == "__main__":
    sys.exit(main())
