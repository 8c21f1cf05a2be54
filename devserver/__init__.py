"""Local stand-in for the Marlune server, used by the client's tests and benchmarks.

Start it with ``python -m devserver``; see README.md for the command line and the
control API through which tests script answers and read back every request.
"""
