@d
async def f(a, /, b=1, *c, d, **e) -> int:
    async with (a as b, c):
        x: int = yield from y
        del a[1:2, ::3], b.c
        return [i async for i in z if i] or {k: v for k, v in w}
