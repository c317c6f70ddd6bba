"""Native libraries of korva; korva_python_bridge is the bridge between graph nodes and Python."""
