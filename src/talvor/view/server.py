"""The viewer's server, on 127.0.0.1 alone, behind a gate that every request passes first. The
gate refuses a Host other than the server's own address and port, an Origin other than its own,
and any request that carries neither the server's random token in its query nor the cookie that
the first page with the token sets. Only the viewer's page, the parts of BokehJS it loads and
Bokeh's sessions are served: nothing from the page names a path.

It serves before Bokeh is imported, which takes longer than the rest of the start: the page
and BokehJS at once, so that the browser loads them meanwhile, and the page's session (Bokeh's
autoload script, which the page asks for last) as soon as Bokeh's server application is there.
From then on that application serves every request past the gate, but for the page."""

from __future__ import annotations

import asyncio
import hmac
import html
import importlib.util
import os
import secrets
import signal
import socket
from concurrent.futures import Future
from typing import Any, Callable, Optional, Protocol, Union

from tornado.httpserver import HTTPServer
from tornado.httputil import HTTPServerRequest
from tornado.ioloop import IOLoop, PeriodicCallback
from tornado.locks import Event
from tornado.netutil import bind_sockets
from tornado.web import Application, ErrorHandler, RequestHandler

ADDRESS = "127.0.0.1"
PAGE = "/view"
TOKEN_ARGUMENT = "token"
_ENDING = (signal.SIGINT, signal.SIGTERM)
# The parts of BokehJS that the page loads: its core and its widgets. (A Bokeh server's own
# page loads every part, WebGL, tables and MathJax too: 2.5 MB more, none of them used here.)
_BOKEH_JS = ("js/bokeh.min.js", "js/bokeh-widgets.min.js")
_ELEMENT = "talvor-view"
_PAGE_HTML = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{title}</title>
<style>html, body {{box-sizing: border-box; display: flow-root; height: 100%; margin: 0;
padding: 0;}}</style>
{scripts}
</head>
<body>
<script id="{element}" src="{session}"></script>
</body>
</html>
"""


class Sessions(Protocol):
    """Bokeh's server application for the page's sessions, once Bokeh is imported."""

    @property
    def application(self) -> Application: ...

    def start(self) -> None: ...

    def stop(self) -> None: ...


# Makes the sessions' application, given the server's "address:port" and its HTTP server.
SessionsMaker = Callable[[str, HTTPServer], Sessions]


class Viewing:
    """A server bound to a port and ready to start: `url` is the page's address with the
    token, `title` the page's title."""

    def __init__(self, port: int) -> None:
        self.token = secrets.token_urlsafe(32)
        sockets = bind_sockets(port, ADDRESS, family=socket.AF_INET)
        try:
            bound = sockets[0].getsockname()[1]
            self.port = bound
            self.host = f"{ADDRESS}:{bound}"
            self.cookie = f"talvor-view-{bound}"
            self.title = "talvor view"
            self.ready = Event()
            self.scripts = _bokeh_scripts()
            early = Application([(PAGE + "/autoload.js", _Waiting, {"viewing": self})])
            _gate(early, self)
            self._http = HTTPServer(early, xheaders=False)
            self._http.add_sockets(sockets)
        except BaseException:
            for bound_socket in sockets:
                bound_socket.close()
            raise
        self._sessions: Optional[Sessions] = None
        self.url = f"http://{self.host}{PAGE}?{TOKEN_ARGUMENT}={self.token}"

    def close(self) -> None:
        """Stops listening, for a server that is not to run."""
        self._http.stop()

    def run(self, sessions: Future[SessionsMaker], every: tuple[Callable[[], None], float],
            failed: Callable[[BaseException], None]) -> Optional[int]:
        """Serves until SIGINT or SIGTERM, then closes every connection and the listening
        socket, and returns that signal's number. The sessions are served once `sessions` has
        their maker, and from then on `every` (a function and a period in seconds) is called on
        the loop. Where the maker cannot be had or fails, `failed` is told why and the server
        ends at once, returning None.

        The signals are taken by the event loop while it serves: an exception raised from a
        signal handler could land inside one of the server's callbacks, which would log it and
        go on serving."""
        io_loop = IOLoop.current()
        loop = getattr(io_loop, "asyncio_loop")
        received: list[int] = []

        def stop(signum: int) -> None:
            received.append(signum)
            io_loop.stop()

        def start_sessions(made: Union[Future[SessionsMaker], asyncio.Future[SessionsMaker]],
                           ) -> None:
            try:
                self._serve_sessions(made.result())
                repeated.start()
            except Exception as error:  # noqa: BLE001  (told, and the server ends)
                failed(error)
                io_loop.stop()

        previous = {signum: signal.getsignal(signum) for signum in _ENDING}
        # A signal ignored from the start (nohup) stays ignored.
        taken = [signum for signum in _ENDING if previous[signum] is not signal.SIG_IGN]
        for signum in taken:
            loop.add_signal_handler(signum, stop, signum)
        io_loop.add_future(sessions, start_sessions)
        # Started with the sessions, not before: a first poll that cannot go on from the first
        # reading reads the file whole again, which would slow the making of the first page.
        repeated = PeriodicCallback(every[0], every[1] * 1000)
        try:
            io_loop.start()
        finally:
            repeated.stop()
            if self._sessions is not None:
                self._sessions.stop()
            self._http.stop()
            io_loop.add_callback(self._http.close_all_connections)
            for signum in taken:
                loop.remove_signal_handler(signum)
                signal.signal(signum, previous[signum])
        return received[0] if received else None

    def _serve_sessions(self, make: SessionsMaker) -> None:
        sessions = make(self.host, self._http)
        _gate(sessions.application, self)
        # Each request is given to the server's application of the moment, so requests from
        # now on go to the sessions' application.
        self._http.request_callback = sessions.application
        self._sessions = sessions
        sessions.start()
        self.ready.set()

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

    def page(self) -> str:
        """The page: BokehJS, then Bokeh's autoload script of a new session, which draws the
        session's document in place of its own tag."""
        session = (f"{PAGE}/autoload.js?bokeh-autoload-element={_ELEMENT}&bokeh-app-path={PAGE}"
                   f"&bokeh-absolute-url=http://{self.host}{PAGE}&resources=none")
        scripts = "\n".join(f'<script src="/static/{path}"></script>' for path in _BOKEH_JS)
        return _PAGE_HTML.format(title=html.escape(self.title), scripts=scripts,
                                 element=_ELEMENT, session=html.escape(session))


def _bokeh_scripts() -> dict[str, bytes]:
    """The parts of BokehJS that the page loads, by their address, read from Bokeh's static
    files without importing Bokeh. They are sent whole from memory: a file handler sends them
    in small pieces, each waiting its turn at the interpreter lock while Bokeh is imported."""
    found = importlib.util.find_spec("bokeh")
    if found is None or not found.submodule_search_locations:
        raise ImportError("bokeh is not installed")
    static = os.path.join(list(found.submodule_search_locations)[0], "server", "static")
    scripts = {}
    for path in _BOKEH_JS:
        with open(os.path.join(static, path), "rb") as stream:
            scripts[f"/static/{path}"] = stream.read()
    return scripts


def _gate(application: Application, viewing: Viewing) -> None:
    """Puts the checks of `viewing.allows` before the application's routing of each request,
    makes the page that carries the token set the cookie that lets the rest through, and serves
    the page itself."""
    route = application.find_handler

    def find_handler(request: HTTPServerRequest, **arguments: Any) -> Any:
        if not viewing.allows(request):
            return application.get_handler_delegate(request, ErrorHandler, {"status_code": 403})
        if request.path == PAGE:
            handler = _Welcome if TOKEN_ARGUMENT in request.query_arguments else _Page
            return application.get_handler_delegate(request, handler, {"viewing": viewing})
        if request.path in viewing.scripts:
            return application.get_handler_delegate(request, _Script, {"viewing": viewing})
        return route(request, **arguments)

    # In place of the application's own method, on this one application alone.
    setattr(application, "find_handler", find_handler)


class _Welcome(RequestHandler):
    """The first visit, with the token: sets the cookie and sends the browser to the page
    without the token in its address."""

    def initialize(self, viewing: Viewing) -> None:
        self.viewing = viewing

    def get(self) -> None:
        self.set_cookie(self.viewing.cookie, self.viewing.token, path="/", httponly=True,
                        samesite="Strict")
        self.redirect(PAGE)


class _Page(RequestHandler):
    def initialize(self, viewing: Viewing) -> None:
        self.viewing = viewing

    def get(self) -> None:
        self.set_header("Content-Type", "text/html; charset=utf-8")
        self.set_header("Cache-Control", "no-store")
        self.write(self.viewing.page())


class _Script(RequestHandler):
    def initialize(self, viewing: Viewing) -> None:
        self.viewing = viewing

    def get(self) -> None:
        self.set_header("Content-Type", "application/javascript")
        self.write(self.viewing.scripts[self.request.path])


class _Waiting(RequestHandler):
    """The session's script, asked for before the sessions are served: answered, once they are,
    with the same address, which their application then serves."""

    def initialize(self, viewing: Viewing) -> None:
        self.viewing = viewing

    async def get(self) -> None:
        await self.viewing.ready.wait()
        self.redirect(self.request.uri or PAGE)
