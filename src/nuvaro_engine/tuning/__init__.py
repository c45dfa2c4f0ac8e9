"""Search-depth tuning."""
