"""Bokeh's models, imported without what only their documentation needs.

Importing bokeh.models defines some 450 model classes, and for each Bokeh writes out the
signature of its constructor, every property's type spelt for the documentation (Model's
__init_subclass__ calls Model.parameters). That is four tenths of the import: 0.3 s on the way
to the viewer's first page. Nothing of talvor asks a model's signature, so while the models are
defined `parameters` gives none, and it is put back at once for anything that asks later (the
glyph methods of bokeh.plotting, help()). Where Bokeh's Model has no such method, or the models
are already imported, they are imported as they are."""

from __future__ import annotations

import sys
from typing import Any


def import_models() -> None:
    """Imports bokeh.models and bokeh.document (raises ImportError without Bokeh)."""
    if "bokeh.models" in sys.modules:
        return
    from bokeh.model import model

    kept = model.Model.__dict__.get("parameters")
    if not isinstance(kept, classmethod):
        import bokeh.document  # noqa: F401
        return
    setattr(model.Model, "parameters", classmethod(_no_parameters))
    try:
        import bokeh.document  # noqa: F401  (it imports bokeh.models)
        import bokeh.models  # noqa: F401
    finally:
        setattr(model.Model, "parameters", kept)


def _no_parameters(cls: Any) -> list[Any]:
    return []
