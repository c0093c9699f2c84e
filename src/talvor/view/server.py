"""The viewer's server: Bokeh's, on 127.0.0.1 alone, behind a gate that every request passes
first. The gate refuses a Host other than the server's own address and port, an Origin other
than its own, and any request that carries neither the server's random token in its query nor
the cookie that the first page with the token sets. Only the viewer's page and Bokeh's own
static files are served: nothing from the page names a path."""

from __future__ import annotations

import hmac
import secrets
import signal
from typing import Any, Callable, Optional

from bokeh.application import Application
from bokeh.application.handlers.function import FunctionHandler
from bokeh.document import Document
from bokeh.server.server import BaseServer
from bokeh.server.tornado import BokehTornado
from bokeh.server.util import bind_sockets
from tornado.httpserver import HTTPServer
from tornado.httputil import HTTPServerRequest
from tornado.ioloop import IOLoop, PeriodicCallback
from tornado.web import ErrorHandler, RequestHandler

ADDRESS = "127.0.0.1"
PAGE = "/view"
TOKEN_ARGUMENT = "token"
_ENDING = (signal.SIGINT, signal.SIGTERM)


class Viewing:
    """A server bound and ready to start: `url` is the page's address with the token. While it
    serves, `every` (a function and a period in seconds) is called on its loop."""

    def __init__(self, make_page: Callable[[Document], None], port: int,
                 every: Optional[tuple[Callable[[], None], float]] = None) -> None:
        self.every = every
        self.token = secrets.token_urlsafe(32)
        sockets, bound = bind_sockets(ADDRESS, port)
        self.port = bound
        self.host = f"{ADDRESS}:{bound}"
        self.cookie = f"talvor-view-{bound}"
        application = Application(FunctionHandler(make_page))
        try:
            tornado_app = BokehTornado({PAGE: application},
                                       extra_websocket_origins=[self.host],
                                       absolute_url=f"http://{self.host}/")
            _gate(tornado_app, self)
            _lighten(tornado_app)
            http_server = HTTPServer(tornado_app, xheaders=False)
            http_server.add_sockets(sockets)
        except BaseException:
            for bound_socket in sockets:
                bound_socket.close()
            raise
        self._server = BaseServer(IOLoop.current(), tornado_app, http_server)
        self.url = f"http://{self.host}{PAGE}?{TOKEN_ARGUMENT}={self.token}"

    def run(self) -> int:
        """Serves until SIGINT or SIGTERM, then closes every connection and the listening
        socket, and returns that signal's number.

        The signals are taken by the event loop while it serves: an exception raised from a
        signal handler could land inside one of the server's callbacks, which would log it and
        go on serving."""
        loop = getattr(self._server.io_loop, "asyncio_loop")
        received: list[int] = []

        def stop(signum: int) -> None:
            received.append(signum)
            self._server.io_loop.stop()

        previous = {signum: signal.getsignal(signum) for signum in _ENDING}
        # A signal ignored from the start (nohup) stays ignored.
        taken = [signum for signum in _ENDING if previous[signum] is not signal.SIG_IGN]
        for signum in taken:
            loop.add_signal_handler(signum, stop, signum)
        self._server.start()
        repeated = None if self.every is None else PeriodicCallback(self.every[0],
                                                                    self.every[1] * 1000)
        if repeated is not None:
            repeated.start()
        try:
            self._server.io_loop.start()
        finally:
            if repeated is not None:
                repeated.stop()
            self._server.stop(wait=False)
            self._server.unlisten()
            for signum in taken:
                loop.remove_signal_handler(signum)
                signal.signal(signum, previous[signum])
        return received[0]

    def allows(self, request: HTTPServerRequest) -> bool:
        """Whether a request may reach the page or the files it needs."""
        if request.host != self.host:
            return False
        origin = request.headers.get("Origin")
        if origin is not None and origin != f"http://{self.host}":
            return False
        return self._has_token(request)

    def _has_token(self, request: HTTPServerRequest) -> bool:
        given = request.query_arguments.get(TOKEN_ARGUMENT, [])
        if any(hmac.compare_digest(value, self.token.encode()) for value in given):
            return True
        cookie = request.cookies.get(self.cookie)
        return cookie is not None and hmac.compare_digest(cookie.value.encode(),
                                                          self.token.encode())


def _lighten(tornado_app: BokehTornado) -> None:
    """Has the page load Bokeh's core and widgets alone: by default a server's page loads
    every part of BokehJS (WebGL, tables, MathJax: 2.5 MB more), as it cannot know which the
    page will use, and this one uses none of them."""
    served = tornado_app.resources()

    def resources(absolute_url: Any = None) -> Any:
        return served.clone(components=["bokeh", "bokeh-widgets"])

    setattr(tornado_app, "resources", resources)


def _gate(tornado_app: BokehTornado, viewing: Viewing) -> None:
    """Puts the checks of `viewing.allows` before Bokeh's routing of each request, and makes
    the page that carries the token set the cookie that lets the rest through."""
    route = tornado_app.find_handler

    def find_handler(request: HTTPServerRequest, **arguments: Any) -> Any:
        if not viewing.allows(request):
            return tornado_app.get_handler_delegate(request, ErrorHandler, {"status_code": 403})
        if request.path == PAGE and TOKEN_ARGUMENT in request.query_arguments:
            return tornado_app.get_handler_delegate(request, _Welcome, {"viewing": viewing})
        return route(request, **arguments)

    # In place of the application's own method, on this one application alone.
    setattr(tornado_app, "find_handler", find_handler)


class _Welcome(RequestHandler):
    """The first visit, with the token: sets the cookie and sends the browser to the page
    without the token in its address."""

    def initialize(self, viewing: Viewing) -> None:
        self.viewing = viewing

    def get(self) -> None:
        self.set_cookie(self.viewing.cookie, self.viewing.token, path="/", httponly=True,
                        samesite="Strict")
        self.redirect(PAGE)

