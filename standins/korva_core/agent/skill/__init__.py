"""Skills, skill teachers and skill controllers."""
