class A(B, metaclass=M):
	try:
		pass
	except (E, F) as e:
		raise X from e
	else:
		lambda *a, **k: (a := 1)
