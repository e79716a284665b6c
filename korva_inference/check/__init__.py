"""korva-check: an agent's policy models against what the runtime feeds and decodes.

The package's modules, each one concern:

- `expected`: what the runtime feeds one skill's model and decodes from it;
- `diagnose`: the contract's diagnoses of a model, and the importable check
  (`check_agent`, `check_agent_async`, `preflight`);
- `head`: reading the policy's last operations;
- `transforms`: --fix's graph edits, each with the claim it makes;
- `verify`: running a corrected copy beside its original against that claim;
- `fix`: the corrected copy of an agent folder;
- `reference`: parity with the trained policy's decisions;
- `cli`: the command (`main`).
"""
from .diagnose import check_agent, check_agent_async, check_model, check_reports, preflight
from .expected import (ERROR, NOTE, WARNING, Expected, ModelReport, Problem, expected_io, head_lengths,
                       logits_layout, walk_skills)
from .fix import fix_agent, fix_model
from .transforms import Requests, plan_renames, readings
from .cli import main, parse_args

__all__ = ["ERROR", "NOTE", "WARNING", "Expected", "ModelReport", "Problem", "Requests", "check_agent",
           "check_agent_async", "check_model", "check_reports", "expected_io", "fix_agent", "fix_model",
           "head_lengths", "logits_layout", "main", "parse_args", "plan_renames", "preflight", "readings",
           "walk_skills"]
