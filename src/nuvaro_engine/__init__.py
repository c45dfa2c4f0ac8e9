"""nuvaro_engine: in-process similarity search over texts, vectors or both."""

__version__ = "0.1.0"
