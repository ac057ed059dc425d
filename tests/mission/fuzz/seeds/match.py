match x:
    case [1, *r] if r: pass
    case {"a": 1, **kw}: pass
    case P(x=0) | -1-2j: pass
