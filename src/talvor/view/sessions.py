"""Bokeh's server application for the viewer's page: a session for each page that opens, made
by the viewer's page maker, its websocket allowed from the server's own address alone, and
Bokeh's static files. The viewer's server gates it and serves the page that loads it."""

from __future__ import annotations

from typing import Callable

from bokeh.application import Application
from bokeh.application.handlers.function import FunctionHandler
from bokeh.document import Document
from bokeh.server.server import BaseServer
from bokeh.server.tornado import BokehTornado
from tornado.httpserver import HTTPServer
from tornado.ioloop import IOLoop

from talvor.view.server import PAGE


class BokehSessions:
    """The application, on the current loop, served by `http_server` once started."""

    def __init__(self, make_page: Callable[[Document], None], host: str,
                 http_server: HTTPServer) -> None:
        self.application = BokehTornado({PAGE: Application(FunctionHandler(make_page))},
                                        extra_websocket_origins=[host],
                                        absolute_url=f"http://{host}/")
        self._server = BaseServer(IOLoop.current(), self.application, http_server)

    def start(self) -> None:
        self._server.start()

    def stop(self) -> None:
        self._server.stop(wait=False)


def sessions_maker(make_page: Callable[[Document], None],
                   ) -> Callable[[str, HTTPServer], BokehSessions]:
    """What the viewer's server calls to make the sessions' application."""

    def make(host: str, http_server: HTTPServer) -> BokehSessions:
        return BokehSessions(make_page, host, http_server)

    return make
