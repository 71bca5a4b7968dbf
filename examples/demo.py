"""A short tour of _cpp_cuda, used the way an interior-point solver uses it."""

import numpy as np

import _cpp_cuda as cones


def show(label, value):
    print(f"  {label:<34} {value}")


def main():
    np.set_printoptions(precision=6, suppress=True)
    print(cones.__doc__)
    show("CUDA device usable:", cones.has_cuda())
    show("CUDA runtime:", cones.cuda_runtime_version())
    print()

    print("Zero cone {0} of dimension 3")
    zero = cones.ZeroConeCpp(3)
    x = np.array([0.5, -1.0, 2.0])
    out = np.empty(3)
    zero.project_into(x, out)
    show("projection of x:", out)
    show("violation of x (its norm):", zero.violation(x))
    show("x inside within 1e-8:", zero.contains(x))
    show("scaling matrix at s = z = 0:", "")
    print(zero.nt_scaling_matrix_array(np.zeros(3), np.zeros(3)))

    print()
    print("Nonnegative orthant of dimension 4")
    orthant = cones.NonnegativeConeCpp(4)
    x = np.array([1.0, -2.0, 0.0, 3.0])
    out = np.empty(4)
    orthant.project_into(x, out)
    show("projection of x:", out)
    show("violation of x:", orthant.violation(x))
    s = np.array([1.0, 2.0, 0.5, 4.0])
    z = np.array([2.0, 2.0, 2.0, 1.0])
    h = orthant.nt_scaling_matrix_array(s, z)
    show("diagonal of H with H s = z:", np.diag(h))

    print()
    print("Second-order cone of dimension 3")
    soc = cones.SecondOrderConeCpp(3)
    x = np.array([1.0, 2.0, 0.0])
    out = np.empty(3)
    soc.project_into(x, out)
    show("projection of (1, 2, 0):", out)
    show("violation:", soc.violation(x))
    show("unit vector 0:", soc.unit_vector_array(0))
    s = np.array([2.0, 0.5, -0.3])
    z = np.array([1.5, -0.2, 0.4])
    h = soc.nt_scaling_matrix_array(s, z)
    print("  scaling matrix H at s = (2, 0.5, -0.3), z = (1.5, -0.2, 0.4):")
    print(h)
    show("H s - z:", h @ s - z)
    batch = 1000
    rng = np.random.default_rng(1)
    tails = rng.normal(size=(batch, 2))
    s_batch = np.column_stack([np.linalg.norm(tails, axis=1) + 1.0, tails]).ravel()
    z_batch = np.column_stack([np.linalg.norm(tails[::-1], axis=1) + 2.0, tails[::-1]]).ravel()
    h_batch = np.empty(batch * 9)
    soc.nt_scaling_matrix_batch_into(s_batch, z_batch, h_batch, batch)
    residual = np.einsum("bij,bj->bi", h_batch.reshape(batch, 3, 3), s_batch.reshape(batch, 3))
    show(f"batch of {batch}: max |H s - z|:", np.abs(residual - z_batch.reshape(batch, 3)).max())
    show("GPU method it would choose:", soc.nt_scaling_matrix_default_method(batch))


    print()
    print("PSD cone of 2 x 2 matrices, held as svec vectors of 3 entries")
    psd = cones.PsdConeCpp(2)
    x = cones.psd_svec(np.array([1.0, 2.0, 2.0, -3.0]), 2)
    out = np.empty(3)
    psd.project_into(x, out)
    show("svec of [[1, 2], [2, -3]]:", x)
    show("projection, back as a matrix:", "")
    print(cones.psd_smat(out, 2).reshape(2, 2))
    show("violation:", psd.violation(x))
    s = cones.psd_svec(np.array([2.0, 0.5, 0.5, 1.0]), 2)
    z = cones.psd_svec(np.array([1.0, -0.2, -0.2, 3.0]), 2)
    h = psd.nt_scaling_matrix_array(s, z)
    show("max |H s - z| for a definite pair:", np.abs(h @ s - z).max())
    print()
    print("Exponential cone, 2 blocks")
    expc = cones.ExponentialConeCpp(2)
    x = np.array([1.0, 1.0, 1.0, -1.0, 2.0, 0.5])
    out = np.empty(6)
    expc.project_into(x, out)
    show("projection of x:", out)
    show("violation of x:", expc.violation(x))
    show("x inside within 1e-8:", expc.contains(x))


if __name__ == "__main__":
    main()
