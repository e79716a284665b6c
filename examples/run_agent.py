"""Entry point kept for a checkout: the same as `python -m korva_inference.run`."""
import sys

from korva_inference.run import main

if __name__ == "__main__":
    sys.exit(main())
