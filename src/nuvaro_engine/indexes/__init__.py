"""Index cores."""
