"""Entry point kept for a checkout: the same as `python -m korva_inference.sample_agent.models`."""
import sys

from korva_inference.sample_agent.models import main

if __name__ == "__main__":
    sys.exit(main())
