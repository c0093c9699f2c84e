"""Runs in the browser: `talvor view`, a live viewer served by Bokeh on this machine alone, and
`talvor report`, one self-contained HTML page. Both draw what the eye can tell apart: each line
is downsampled to a few thousand points of the range in view."""
