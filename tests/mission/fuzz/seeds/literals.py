log(True, None, 1.5, "x", [1, (2, 3)], f"{x!r:>{w}}", b"y", 0x_1f, 1_0.5e-3j)
