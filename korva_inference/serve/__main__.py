"""python -m korva_inference.serve: korva-serve."""
import sys

from korva_inference.serve.cli import main

sys.exit(main())
