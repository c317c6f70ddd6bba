"""korva: Python side of the korva-core streaming task-graph runtime."""
